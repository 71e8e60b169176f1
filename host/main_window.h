// The main window: creates the engine's view controller for its client area, registers the
// plugins, embeds the view and shows itself maximized on the engine's first frame.
#pragma once

#include <memory>

#include "host/app_plugins.h"
#include "host/win32_window.h"

namespace lumro::host {

class MainWindow : public Win32Window {
public:
    MainWindow(WindowSystem& system, engine::EngineLibrary& engineLibrary, engine::Project project,
        std::span<const PluginSlot> plugins = appPlugins());
    ~MainWindow() override;

    std::intptr_t HandleMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
        std::intptr_t lparam) noexcept override;
    bool OnWindowCreated() override;
    void OnWindowDestroyed() override;

    [[nodiscard]] engine::ViewController* viewController() const { return _viewController.get(); }

private:
    std::unique_ptr<engine::Project> _project;
    std::unique_ptr<engine::ViewController> _viewController;
    std::span<const PluginSlot> _plugins;
};

// The next-frame callback: shows the main window maximized.
void ShowOnFirstFrame(MainWindow& window);

} // namespace lumro::host
