/*
 * Carries out the host's window system calls with the Win32 API, converting handles, UTF-8 names
 * and rectangles on the way. Windows calls the free function windowProcedure without any object,
 * so it finds the backend through gInstance, which the constructor sets and the destructor clears.
 * One object must therefore exist before the first window is created and outlive the last one. A
 * window's class is registered before the window is created, and runMessageLoop then delivers
 * messages until postQuitMessage ends it.
 */
#include "host/win32/win32_window_system.h"

#include <windows.h>

#include <dwmapi.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "host/win32_window.h"

namespace lumro::host {
namespace {

Win32WindowSystem* gInstance = nullptr;

constexpr DWORD kImmersiveDarkModeAttribute = 20;
constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";

HWND hwndOf(WindowHandle w)
{
    return reinterpret_cast<HWND>(w);
}

std::wstring toWide(const std::string& utf8)
{
    if (utf8.empty()) {
        return {};
    }
    // The first call has no buffer and just measures. The size is given, so no terminating null is
    // counted: the two bytes of "é" give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    // n is 0 when the conversion fails, which gives an empty string.
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    }
    return out;
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    return Win32Window::WindowProcedure(Win32WindowSystem::instance(), reinterpret_cast<WindowHandle>(window), message,
        static_cast<std::uintptr_t>(wparam), static_cast<std::intptr_t>(lparam));
}

} // namespace

Win32WindowSystem::Win32WindowSystem()
{
    gInstance = this;
}

Win32WindowSystem::~Win32WindowSystem()
{
    gInstance = nullptr;
}

Win32WindowSystem& Win32WindowSystem::instance()
{
    return *gInstance;
}

bool Win32WindowSystem::attachParentConsole()
{
    // Fails when the parent has no console or when this process already has one.
    return ::AttachConsole(ATTACH_PARENT_PROCESS) != 0;
}

bool Win32WindowSystem::debuggerPresent()
{
    return ::IsDebuggerPresent() != 0;
}

bool Win32WindowSystem::allocateConsole()
{
    return ::AllocConsole() != 0;
}

bool Win32WindowSystem::reopenStandardStream(int fd, const char* path, const char* mode)
{
    FILE* unused = nullptr;
    // fd 2 selects stderr and other values stdout. freopen_s demands the out-pointer, but the
    // stream it reports is the one passed in, so it is not needed.
    return freopen_s(&unused, path, mode, fd == 2 ? stderr : stdout) == 0;
}

void Win32WindowSystem::duplicateStandardOutputOnto(int fd)
{
    // Afterwards fd writes to wherever stdout goes, so stdout must be reopened first.
    _dup2(_fileno(stdout), fd);
}

void Win32WindowSystem::resyncProgramStreams()
{
    // Keeps the C++ streams in step with C stdio, so output written through both keeps its order.
    std::ios::sync_with_stdio();
}

// Sets up a single-threaded apartment for the calling thread.
void Win32WindowSystem::initializeCom()
{
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

// Must run on the thread that called initializeCom.
void Win32WindowSystem::uninitializeCom()
{
    ::CoUninitialize();
}

std::optional<std::vector<std::u16string>> Win32WindowSystem::splitCommandLine()
{
    int argc = 0;
    // The first element is the program path. Null means failure, which callers see as nullopt, not
    // as an empty list.
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv) {
        return std::nullopt;
    }
    std::vector<std::u16string> args;
    for (int i = 0; i < argc; ++i) {
        // wchar_t is 16 bits wide on Windows, so the cast changes only the type. The text is
        // copied, which lets argv be freed after the loop.
        args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    }
    ::LocalFree(argv);
    return args;
}

bool Win32WindowSystem::registerWindowClass(const WindowClassSpec& classInfo)
{
    const std::wstring name = toWide(classInfo.name);
    WNDCLASSW windowClass{};
    // Repaints the whole window when its width or height changes.
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.hIcon = ::LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(classInfo.iconResource));
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // Without a brush Windows does not erase the client area, so painting it is left to the window
    // and its child.
    windowClass.hbrBackground = nullptr;
    windowClass.lpszMenuName = nullptr;
    // Points into name, which must live until RegisterClassW returns.
    windowClass.lpszClassName = name.c_str();
    return ::RegisterClassW(&windowClass) != 0;
}

void Win32WindowSystem::unregisterWindowClass(const std::string& name)
{
    ::UnregisterClassW(toWide(name).c_str(), nullptr);
}

MonitorHandle Win32WindowSystem::monitorFromPoint(Point point)
{
    // A point off the monitors gives the nearest one instead of null.
    return reinterpret_cast<MonitorHandle>(::MonitorFromPoint(POINT{point.x, point.y}, MONITOR_DEFAULTTONEAREST));
}

WindowHandle Win32WindowSystem::createWindow(const CreateWindowParams& params)
{
    const std::wstring className = toWide(params.className);
    const std::wstring title = toWide(params.title);
    // The window procedure already runs during this call: WM_NCCREATE brings
    // params.creationParameter, which creationParameter reads back. The result is null on failure.
    HWND window = ::CreateWindowExW(0, className.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, params.x, params.y,
        params.width, params.height, nullptr, nullptr, ::GetModuleHandleW(nullptr), params.creationParameter);
    return reinterpret_cast<WindowHandle>(window);
}

void Win32WindowSystem::destroyWindow(WindowHandle window)
{
    ::DestroyWindow(hwndOf(window));
}

void* Win32WindowSystem::creationParameter(std::intptr_t lparam)
{
    // Valid only for the lparam of WM_NCCREATE or WM_CREATE, which points to a CREATESTRUCTW.
    return reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams;
}

void Win32WindowSystem::setWindowUserData(WindowHandle window, void* data)
{
    ::SetWindowLongPtrW(hwndOf(window), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data));
}

void* Win32WindowSystem::windowUserData(WindowHandle window)
{
    return reinterpret_cast<void*>(::GetWindowLongPtrW(hwndOf(window), GWLP_USERDATA));
}

void Win32WindowSystem::enableNonClientDpiScaling(WindowHandle window)
{
    // Looked up at run time because older Windows lacks the function; linking to it directly would
    // keep the program from starting there. If it is not found, nothing happens.
    HMODULE user32 = ::LoadLibraryA("User32.dll");
    if (!user32) {
        return;
    }
    using EnableNonClientDpiScaling = BOOL(WINAPI*)(HWND);
    auto enable = reinterpret_cast<EnableNonClientDpiScaling>(reinterpret_cast<void*>(::GetProcAddress(user32,
        "EnableNonClientDpiScaling")));
    if (enable) {
        enable(hwndOf(window));
    }
    ::FreeLibrary(user32);
}

std::intptr_t Win32WindowSystem::defaultWindowProcedure(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
    std::intptr_t lparam)
{
    return ::DefWindowProcW(hwndOf(window), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
}

void Win32WindowSystem::postQuitMessage(int exitCode)
{
    ::PostQuitMessage(exitCode);
}

void Win32WindowSystem::runMessageLoop()
{
    MSG message;
    // The null window takes the messages of all windows of this thread. WM_QUIT makes GetMessageW
    // return 0, which ends the loop.
    while (::GetMessageW(&message, nullptr, 0, 0)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

Rect Win32WindowSystem::clientRect(WindowHandle window)
{
    RECT r{};
    ::GetClientRect(hwndOf(window), &r);
    return Rect{r.left, r.top, r.right, r.bottom};
}

Rect Win32WindowSystem::suggestedRect(std::intptr_t lparam)
{
    // The lparam of WM_DPICHANGED points to a RECT that Windows owns, so the values are copied
    // out.
    const auto* r = reinterpret_cast<const RECT*>(lparam);
    return Rect{r->left, r->top, r->right, r->bottom};
}

// Passes width and height, not the right and bottom edges. The flags keep the stacking order, so
// the null second argument is ignored, and leave activation alone.
void Win32WindowSystem::setWindowRect(WindowHandle window, Rect rect)
{
    ::SetWindowPos(hwndOf(window), nullptr, rect.left, rect.top, rect.width(), rect.height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32WindowSystem::setParent(WindowHandle child, WindowHandle parent)
{
    ::SetParent(hwndOf(child), hwndOf(parent));
}

void Win32WindowSystem::moveWindow(WindowHandle window, Rect rect, bool repaint)
{
    ::MoveWindow(hwndOf(window), rect.left, rect.top, rect.width(), rect.height(), repaint ? TRUE : FALSE);
}

void Win32WindowSystem::setFocus(WindowHandle window)
{
    ::SetFocus(hwndOf(window));
}

bool Win32WindowSystem::showMaximized(WindowHandle window)
{
    // ShowWindow tells whether the window was visible before, not whether the call worked.
    return ::ShowWindow(hwndOf(window), SW_SHOWMAXIMIZED) != 0;
}

void Win32WindowSystem::readAppsUseLightTheme(LightThemeAnswer done)
{
    // A registry value: read at once.
    DWORD value = 0;
    // In: the room in value. Out: the number of bytes read.
    DWORD size = sizeof(value);
    const LSTATUS status =
        ::RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kLightThemeValue, RRF_RT_REG_DWORD, nullptr, &value, &size);
    // done runs before this method returns, while the Qt backend answers later, so callers must
    // cope with both. A missing value or one that is not a DWORD gives nullopt.
    done(status == ERROR_SUCCESS ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value)) : std::nullopt);
}

void Win32WindowSystem::setImmersiveDarkMode(WindowHandle window, bool dark)
{
    // DWM reads a four-byte BOOL through the pointer, so the one-byte bool cannot be passed
    // directly.
    const BOOL enable = dark ? TRUE : FALSE;
    ::DwmSetWindowAttribute(hwndOf(window), kImmersiveDarkModeAttribute, &enable, sizeof(enable));
}

} // namespace lumro::host
