/*
 * Hosts the engine's view in a top-level window. Creation builds a view controller the size of the
 * client area, registers the plugins, embeds the view and forces a redraw, whose frame maximizes
 * the window. Messages go to the engine first and reach the base class only if it returns no
 * result.
 */
#include "host/main_window.h"

namespace lumro::host {

MainWindow::MainWindow(WindowSystem& system, engine::EngineLibrary& engineLibrary, engine::Project project,
    std::span<const PluginSlot> plugins)
    : Win32Window(system, engineLibrary), _project(std::make_unique<engine::Project>(std::move(project))), _plugins(plugins)
{
}

MainWindow::~MainWindow()
{
    // The controller was created from *_project, so it goes first.
    _viewController.reset();
    _project.reset();
}

bool MainWindow::OnWindowCreated()
{
    if (!Win32Window::OnWindowCreated()) {
        return false;
    }
    const Rect frame = ClientRect();
    _viewController.reset();
    _viewController = _engineLibrary.createViewController(frame.width(), frame.height(), *_project);
    if (!_viewController || !_viewController->engine() || !_viewController->viewNativeWindow()) {
        return false;
    }
    RegisterAppPlugins(*_viewController->engine(), _plugins);
    AttachChildView(*_viewController->viewNativeWindow());
    // Set before forceRedraw, so that the forced frame finds the callback in place.
    _viewController->engine()->setNextFrameCallback([this] { ShowOnFirstFrame(*this); });
    _viewController->forceRedraw();
    return true;
}

void MainWindow::OnWindowDestroyed()
{
    _viewController.reset();
}

std::intptr_t MainWindow::HandleMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
    std::intptr_t lparam) noexcept
{
    // Null before creation and after destruction; messages then go straight to the base class.
    if (_viewController) {
        if (auto result = _viewController->handleTopLevelWindowProc(window, message, wparam, lparam)) {
            return *result;
        }
    }
    if (message == message::kFontChange && _viewController && _viewController->engine()) {
        _viewController->engine()->reloadSystemFonts();
    }
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}

void ShowOnFirstFrame(MainWindow& window)
{
    window.ShowMaximized();
}

} // namespace lumro::host
