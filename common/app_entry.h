// Where the engine and the app library meet: the one symbol the engine looks up in
// data/app.so and the table of engine functions it hands to it. The app reaches the host
// only through these channel functions; every message crosses as encoded bytes that the
// receiver copies, so neither side holds or frees the other's memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LUMRO_APP_ENTRY_SYMBOL "lumro_app_main"

#ifdef __cplusplus
class QQuickView;
extern "C" {
#else
typedef struct QQuickView QQuickView;
#endif

// Answers one message of the host; must be passed to respond exactly once.
typedef struct LumroAppResponder LumroAppResponder;

// The reply to a message the app sent; data is NULL (size 0) when no handler answered.
typedef void (*LumroAppReply)(const uint8_t* data, size_t size, void* user_data);
typedef void (*LumroAppMessageHandler)(const uint8_t* data, size_t size, LumroAppResponder* responder, void* user_data);

typedef struct LumroAppHost {
    size_t struct_size;
    // The program's arguments without the program name, as UTF-8.
    int argc;
    const char* const* argv;
    // The engine's asset folder (absolute).
    const char* assets_path;
    // The view the app shows its screens in; it belongs to the engine.
    QQuickView* view;
    void* messenger;
    // Sends on channel; reply (may be NULL) is called once, later, on the UI thread.
    void (*send)(void* messenger, const char* channel, const uint8_t* data, size_t size, LumroAppReply reply,
        void* reply_data);
    // Handles the host's messages on channel; handler NULL removes it.
    void (*set_handler)(void* messenger, const char* channel, LumroAppMessageHandler handler, void* handler_data);
    // A reply of size 0 means "not handled".
    void (*respond)(void* messenger, LumroAppResponder* responder, const uint8_t* data, size_t size);
} LumroAppHost;

// Filled by the entry point; the engine calls shutdown before it goes away.
typedef struct LumroAppInstance {
    void (*shutdown)(void* app_data);
    void* app_data;
} LumroAppInstance;

// Runs on the engine's UI thread; returns 0 when the app started.
typedef int (*LumroAppEntry)(const LumroAppHost* host, LumroAppInstance* instance);

#ifdef __cplusplus
}
#endif
