// Console and command-line helpers of the host shell, and the program's body.
#pragma once

#include <string>
#include <vector>

#include "engine/engine_client.h"
#include "host/app_plugins.h"
#include "host/window_system.h"

namespace lumro::host {

// Opens a console of the program's own and points the standard streams at it.
void OpenDebugConsole(WindowSystem& system, engine::EngineLibrary& engineLibrary);

// The process's arguments without the program path, as UTF-8.
[[nodiscard]] std::vector<std::string> CommandLineArguments(WindowSystem& system);

// One UTF-16 text (null-terminated) as UTF-8; none, invalid UTF-16 or an empty result give "".
[[nodiscard]] std::string WideToUtf8(const char16_t* text);

// The program: console, COM, the main window titled "lumro" at (10, 10) sized 1280 x 720,
// the message loop. 0 after the window closed, 1 when it could not be made.
int RunHost(WindowSystem& system, engine::EngineLibrary& engineLibrary, std::span<const PluginSlot> plugins = appPlugins());

} // namespace lumro::host
