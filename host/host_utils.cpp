/*
 * Runs the host program from start to exit code. RunHost sees to the console, builds the project
 * from the data folder and the command line, opens the main window and stays in the message loop
 * until that ends. The window system and the engine library are passed in by the caller and
 * reached only through their methods.
 */
#include "host/host_utils.h"

#include "host/main_window.h"

namespace lumro::host {

void OpenDebugConsole(WindowSystem& system, engine::EngineLibrary& engineLibrary)
{
    if (!system.allocateConsole()) {
        return;
    }
    if (!system.reopenStandardStream(1, "CONOUT$", "w")) {
        system.duplicateStandardOutputOnto(1);
    }
    if (!system.reopenStandardStream(2, "CONOUT$", "w")) {
        system.duplicateStandardOutputOnto(2);
    }
    // Resync only after both streams have been dealt with, or the old ones would be picked up.
    system.resyncProgramStreams();
    engineLibrary.resyncOutputStreams();
}

std::vector<std::string> CommandLineArguments(WindowSystem& system)
{
    const auto split = system.splitCommandLine();
    if (!split || split->empty()) {
        return {};
    }
    std::vector<std::string> args;
    // Item 0 is the program's own name. An argument that is not valid UTF-16 is kept as an empty
    // string, so the others keep their positions.
    for (std::size_t i = 1; i < split->size(); ++i) {
        args.push_back(WideToUtf8((*split)[i].c_str()));
    }
    return args;
}

std::string WideToUtf8(const char16_t* text)
{
    if (!text) {
        return {};
    }
    std::string out;
    for (const char16_t* p = text; *p; ++p) {
        std::uint32_t cp = *p;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // p[1] can be read because *p is not the terminator; if the text ends here, p[1] is 0
            // and fails the test.
            const char16_t low = p[1];
            if (low < 0xDC00 || low > 0xDFFF) {
                return {}; // a high surrogate without its low half
            }
            // For the pair D83D DE00, 0x3D << 10 is 0xF400; adding 0x200 and 0x10000 gives
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            ++p;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return {}; // a lone low surrogate
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // U+20AC becomes E2 82 AC. Surrogates were handled above and do not get here.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

int RunHost(WindowSystem& system, engine::EngineLibrary& engineLibrary, std::span<const PluginSlot> plugins)
{
    // The separate console is opened only when no parent console could be attached and a debugger
    // is present.
    if (!system.attachParentConsole() && system.debuggerPresent()) {
        OpenDebugConsole(system, engineLibrary);
    }
    system.initializeCom();
    engine::Project project = engine::Project::fromFolder("data");
    project.entrypointArguments = CommandLineArguments(system);
    MainWindow window(system, engineLibrary, std::move(project), plugins);
    if (!window.OpenWindow("lumro", Point{10, 10}, Size{1280, 720})) {
        return 1;
    }
    window.SetQuitWhenClosed(true);
    system.runMessageLoop();
    system.uninitializeCom();
    return 0;
}

} // namespace lumro::host
