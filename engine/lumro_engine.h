// The embedding engine's C interface: view controller, view, engine, messenger, plugin
// registrar and desktop helpers. The host reaches it through engine_client.h.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "common/app_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumroEngineImpl* LumroEngineRef;
typedef struct LumroViewControllerImpl* LumroViewControllerRef;
typedef struct LumroViewImpl* LumroViewRef;
typedef struct LumroPluginRegistrarImpl* LumroPluginRegistrarRef;
typedef struct LumroMessengerImpl* LumroMessengerRef;
typedef struct LumroMessageResponseHandle LumroMessageResponseHandle;

// The project: paths are absolute or relative to the working directory.
typedef struct LumroEngineProperties {
    const char* assets_path;      // the engine's asset folder
    const char* icu_data_path;    // the Unicode data file; optional
    const char* aot_library_path; // the app library
    int entrypoint_argc;
    const char* const* entrypoint_argv;
} LumroEngineProperties;

// Creates the engine and its view at width x height physical pixels, loads the app library
// and runs its entry point. NULL (with a message on the error output) on any failure.
LumroViewControllerRef LumroViewControllerCreate(int width, int height, const LumroEngineProperties* project);
void LumroViewControllerDestroy(LumroViewControllerRef controller);
LumroEngineRef LumroViewControllerGetEngine(LumroViewControllerRef controller);
LumroViewRef LumroViewControllerGetView(LumroViewControllerRef controller);
void LumroViewControllerForceRedraw(LumroViewControllerRef controller);
// Offers a top-level window message; true (with *result set) when the engine handled it.
bool LumroViewControllerHandleTopLevelWindowProc(LumroViewControllerRef controller, uintptr_t window, uint32_t message,
    uintptr_t wparam, intptr_t lparam, intptr_t* result);

uintptr_t LumroViewGetNativeWindow(LumroViewRef view);

// An engine without a view or app library (for serving channels in tests and tools).
LumroEngineRef LumroEngineCreateHeadless(const LumroEngineProperties* project);
void LumroEngineDestroy(LumroEngineRef engine);
// The app's end of the channels (what the app library receives at its entry point).
const LumroAppHost* LumroEngineGetAppHost(LumroEngineRef engine);
void LumroEngineReloadSystemFonts(LumroEngineRef engine);
// Called once on the UI thread after the next frame the view presents.
void LumroEngineSetNextFrameCallback(LumroEngineRef engine, void (*callback)(void* user_data), void* user_data);
// One registrar per plugin name, owned by the engine.
LumroPluginRegistrarRef LumroEngineGetPluginRegistrar(LumroEngineRef engine, const char* plugin_name);

LumroMessengerRef LumroPluginRegistrarGetMessenger(LumroPluginRegistrarRef registrar);
const char* LumroPluginRegistrarGetAssetsPath(LumroPluginRegistrarRef registrar);
// The engine calls destroy(plugin) when it shuts down, after the app and before the channels.
void LumroPluginRegistrarAddPlugin(LumroPluginRegistrarRef registrar, void* plugin, void (*destroy)(void* plugin));

typedef struct LumroPlatformMessage {
    size_t struct_size;
    const char* channel;
    const uint8_t* message;
    size_t message_size;
    // Must be answered exactly once with LumroMessengerSendResponse.
    LumroMessageResponseHandle* response_handle;
} LumroPlatformMessage;

typedef void (*LumroMessageCallback)(LumroMessengerRef messenger, const LumroPlatformMessage* message, void* user_data);
typedef void (*LumroBinaryReply)(const uint8_t* data, size_t size, void* user_data);

bool LumroMessengerSend(LumroMessengerRef messenger, const char* channel, const uint8_t* data, size_t size);
bool LumroMessengerSendWithReply(LumroMessengerRef messenger, const char* channel, const uint8_t* data, size_t size,
    LumroBinaryReply reply, void* user_data);
// size 0 answers "not handled".
void LumroMessengerSendResponse(LumroMessengerRef messenger, LumroMessageResponseHandle* handle, const uint8_t* data,
    size_t size);
// callback NULL removes the handler.
void LumroMessengerSetCallback(LumroMessengerRef messenger, const char* channel, LumroMessageCallback callback,
    void* user_data);

// The DPI of a monitor (96 means no scaling); monitor 0 is the primary one.
unsigned LumroDesktopGetDpiForMonitor(uintptr_t monitor);
// Re-reads the process's standard streams after they were reopened (a late console).
void LumroDesktopResyncOutputStreams(void);

#ifdef __cplusplus
}
#endif
