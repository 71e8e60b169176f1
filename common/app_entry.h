// The app library's entry point, the one symbol the engine looks up in data/app.so.
#pragma once

#define LUMRO_APP_ENTRY_SYMBOL "lumro_app_main"

extern "C" {
// argc/argv: the program's arguments without the program name, as UTF-8.
// Returns 0 when the app started.
typedef int (*LumroAppEntry)(int argc, const char* const* argv);
}
