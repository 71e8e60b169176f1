// The engine library and the plugin modules as a Windows stand-in, linked into lumro.exe for
// the test under Wine only (the real engine embeds Qt Quick, which has no Windows build here).
// The view is a GDI child window painted in the page colour; the next-frame callback fires
// after its first frame. Every call the host makes into the engine, and the host's calls to
// the window system that matter (spied through the program's import table), are written as
// lines to the file named by LUMRO_STANDIN_RECORD.
//
// Options, from the environment:
//   LUMRO_STANDIN_CLOSE=first-frame  close the window right after the first frame;
//   LUMRO_STANDIN_CLOSE=<file>       close it once the file exists (checked every 50 ms);
//   LUMRO_STANDIN_FAIL=view          the engine starts but its view cannot be made.
// Whatever the option, the window is closed 30 s after the first frame at the latest.
#include <windows.h>

#include <dwmapi.h>
#include <io.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "engine/lumro_engine.h"
#include "plugins/audio_player_plugin.h"
#include "plugins/audio_recorder_plugin.h"
#include "plugins/cloud_plugins.h"
#include "plugins/permission_plugin.h"
#include "plugins/url_launcher_plugin.h"
#include "plugins/zstd_plugin.h"

namespace {

constexpr wchar_t kViewClass[] = L"LumroStandInView";
constexpr COLORREF kPageColour = RGB(0x18, 0x18, 0x18);
// Messages from WM_APP upwards are left to programs, so this number does not collide with a system
// message.
constexpr UINT kFrameMessage = WM_APP + 1;
constexpr UINT_PTR kCloseTimer = 1;
constexpr UINT kClosePollMs = 50;
constexpr DWORD kCloseLimitMs = 30000;

// Gives an empty string for a variable that is unset, empty or too long, so callers need just one
// test. The longest value accepted is 1023 characters.
std::wstring environment(const wchar_t* name)
{
    wchar_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    // On success n leaves out the terminator. When the buffer is too small, n is the size needed
    // instead, which the upper bound rejects.
    return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

std::string utf8(const wchar_t* text)
{
    if (!text) {
        return "(none)";
    }
    // With a length of -1 the count includes the terminator, so 1 means an empty text and 0 a
    // failed conversion; both give "".
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return "";
    }
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    // All n bytes are written, terminator included. It lands on the string's own closing zero,
    // just past its n - 1 characters.
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// A class or window name argument: an atom or a text.
std::string nameArgument(const wchar_t* name)
{
    // A class may be named by a 16-bit atom in place of a pointer, and reading that as text would
    // crash. Atom 0xC012 is shown as "#49170", and a null name also takes this branch and becomes
    // "#0".
    if (IS_INTRESOURCE(name)) {
        return "#" + std::to_string(reinterpret_cast<std::uintptr_t>(name));
    }
    return utf8(name);
}

// One line per call, written through at once so a crash loses nothing before it.
class Record {
public:
    // Built on first use, so it is already available to the spy installer, which runs during
    // static initialisation.
    static Record& instance()
    {
        static auto* record = new Record(); // used from atexit handlers: never freed
        return *record;
    }

    // The attribute lets the compiler check the arguments against the format. The indices are 2
    // and 3 because the object itself counts as argument 1.
    [[gnu::format(printf, 2, 3)]] void line(const char* format, ...)
    {
        if (_file == INVALID_HANDLE_VALUE) {
            return;
        }
        char text[2048];
        va_list args;
        va_start(args, format);
        // Returns the length the full text would have had, which can be more than the buffer
        // holds; a negative value is a formatting error and drops the line.
        const int n = std::vsnprintf(text, sizeof(text) - 1, format, args);
        va_end(args);
        if (n < 0) {
            return;
        }
        // At most 2046 characters are kept, leaving room for the line break that replaces the
        // terminator. A text of 3000 characters is written as 2047 bytes, line break included.
        std::size_t size = std::min(static_cast<std::size_t>(n), sizeof(text) - 2);
        text[size++] = '\n';
        DWORD written = 0;
        WriteFile(_file, text, static_cast<DWORD>(size), &written, nullptr);
    }

private:
    Record()
    {
        const std::wstring path = environment(L"LUMRO_STANDIN_RECORD");
        if (!path.empty()) {
            // Append access puts every write at the end of the file and keeps what is already
            // there. The sharing flags let another process read the record while the program runs.
            _file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                FILE_ATTRIBUTE_NORMAL, nullptr);
        }
    }
    // Stays invalid when no path is given or the file cannot be opened, and line() then does
    // nothing.
    HANDLE _file = INVALID_HANDLE_VALUE;
};

#define RECORD(...) Record::instance().line(__VA_ARGS__)

const char* yesNo(bool value)
{
    return value ? "yes" : "no";
}

// The system's functions themselves, for the stand-in's own calls and for the spies to forward to.
struct System {
    decltype(&RegisterClassW) registerClass = nullptr;
    decltype(&UnregisterClassW) unregisterClass = nullptr;
    decltype(&CreateWindowExW) createWindow = nullptr;
    decltype(&ShowWindow) showWindow = nullptr;
    decltype(&DwmSetWindowAttribute) setWindowAttribute = nullptr;
};
System gSystem;

// Finds the function in a module that is already loaded, without loading it. The address comes
// from the module's export table, so it is still the system's own function after the program's
// import slots are changed.
template <class F>
F lookUp(const wchar_t* module, const char* name)
{
    HMODULE handle = GetModuleHandleW(module);
    return handle ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(handle, name))) : nullptr;
}

// The host's top-level window, once the create spy has seen it.
HWND gHostWindow = nullptr;
// A copy of the text, since the class is looked up again at exit, when the host's own string may
// be gone.
std::wstring gHostClass;

// Asks the system about a class of this program. An empty name, as when no host window was
// created, counts as not registered.
bool classRegistered(const std::wstring& name)
{
    WNDCLASSEXW info{};
    info.cbSize = sizeof(info);
    return !name.empty() && GetClassInfoExW(GetModuleHandleW(nullptr), name.c_str(), &info) != 0;
}

// Screen position and outer size: edges 10, 10, 1290, 730 give "10,10 1280x720".
std::string rectText(HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x"
        + std::to_string(r.bottom - r.top);
}

ATOM WINAPI spyRegisterClass(const WNDCLASSW* windowClass)
{
    const ATOM atom = gSystem.registerClass(windowClass);
    // The system's standard cursors are shared, so loading the arrow again returns the same handle
    // and a comparison is enough.
    const bool arrow = windowClass->hCursor == LoadCursorW(nullptr, IDC_ARROW);
    // Icons load shared: the program's icon 101 has one handle.
    const HICON programIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101));
    const char* icon = !windowClass->hIcon ? "none" : windowClass->hIcon == programIcon ? "101" : "other";
    RECORD("RegisterClassW name=%s style=0x%x icon=%s cursor=%s background=%s menu=%s extra=%d,%d ok=%s",
        nameArgument(windowClass->lpszClassName).c_str(), windowClass->style, icon, arrow ? "arrow" : "other",
        windowClass->hbrBackground ? "brush" : "none", windowClass->lpszMenuName ? "yes" : "none", windowClass->cbClsExtra,
        windowClass->cbWndExtra, yesNo(atom != 0));
    return atom;
}

BOOL WINAPI spyUnregisterClass(const wchar_t* name, HINSTANCE instance)
{
    const BOOL ok = gSystem.unregisterClass(name, instance);
    RECORD("UnregisterClassW name=%s ok=%s", nameArgument(name).c_str(), yesNo(ok != 0));
    return ok;
}

HWND WINAPI spyCreateWindow(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y,
    int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* parameter)
{
    // The window procedure runs inside this call, so anything recorded while the window handles
    // its creation messages comes before the CreateWindowExW line.
    HWND window =
        gSystem.createWindow(exStyle, className, title, style, x, y, width, height, parent, menu, instance, parameter);
    // Takes a window without a parent whose class is given as text as the host's. The atom test
    // also guards the assignment below, which reads the name as a string.
    if (window && !parent && !IS_INTRESOURCE(className)) {
        gHostWindow = window;
        gHostClass = className;
    }
    RECORD("CreateWindowExW class=%s title=%s exstyle=0x%lx style=0x%lx at=%d,%d size=%dx%d parent=%s menu=%s "
           "parameter=%s ok=%s visible=%s",
        nameArgument(className).c_str(), nameArgument(title).c_str(), exStyle, style, x, y, width, height,
        parent ? "yes" : "none", menu ? "yes" : "none", parameter ? "yes" : "none", yesNo(window != nullptr),
        yesNo(window && IsWindowVisible(window)));
    if (window) {
        RECORD("window rect %s", rectText(window).c_str());
    }
    return window;
}

BOOL WINAPI spyShowWindow(HWND window, int command)
{
    // The result tells whether the window was visible before the call, not whether the call
    // succeeded.
    const BOOL wasVisible = gSystem.showWindow(window, command);
    RECORD("ShowWindow host=%s command=%d was-visible=%s zoomed=%s", yesNo(window == gHostWindow), command,
        yesNo(wasVisible != 0), yesNo(IsZoomed(window) != 0));
    return wasVisible;
}

HRESULT WINAPI spySetWindowAttribute(HWND window, DWORD attribute, const void* value, DWORD size)
{
    const HRESULT result = gSystem.setWindowAttribute(window, attribute, value, size);
    // The value is read as a BOOL only if its size fits; any other attribute is recorded as -1.
    const long shown = size == sizeof(BOOL) && value ? static_cast<long>(*static_cast<const BOOL*>(value)) : -1;
    RECORD("DwmSetWindowAttribute host=%s attribute=%lu size=%lu value=%ld", yesNo(window == gHostWindow), attribute, size,
        shown);
    return result;
}

// Points the program's import of dll!function at replacement.
bool spyOnImport(const char* dll, const char* function, void* replacement)
{
    // Works on the executable as loaded in memory, where the offsets in its headers count from
    // this base. Just this module's import table is changed, so calls that other DLLs make are not
    // spied on.
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!imports.VirtualAddress) {
        return false;
    }
    // The descriptors, one for each imported DLL, end with one whose Name is zero.
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        // DLL names are compared without regard to case. Without the original thunks the function
        // names cannot be found, because the loader has overwritten the other table with
        // addresses.
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0 || !d->OriginalFirstThunk) {
            continue;
        }
        // Two parallel tables: names keeps what was imported and slots holds the address called
        // for it, so both have to advance together.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // A function imported by number has no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) {
                continue;
            }
            DWORD protection = 0;
            // The import table may be read-only once the program is loaded, and writing to it
            // would then fault.
            if (!VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &protection)) {
                return false;
            }
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            // Puts the earlier protection back. The last argument has to point somewhere for the
            // call to succeed, so the same variable is used again.
            VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &protection);
            return true;
        }
    }
    return false;
}

// Shows whether the host unregistered its class before the program ended.
void recordClassAtExit()
{
    RECORD("exit class-registered=%s", yesNo(classRegistered(gHostClass)));
}

// Before wWinMain: look the system's functions up and put the spies in their import slots.
[[maybe_unused]] const bool gSpiesInstalled = [] {
    gSystem.registerClass = lookUp<decltype(&RegisterClassW)>(L"user32.dll", "RegisterClassW");
    gSystem.unregisterClass = lookUp<decltype(&UnregisterClassW)>(L"user32.dll", "UnregisterClassW");
    gSystem.createWindow = lookUp<decltype(&CreateWindowExW)>(L"user32.dll", "CreateWindowExW");
    gSystem.showWindow = lookUp<decltype(&ShowWindow)>(L"user32.dll", "ShowWindow");
    gSystem.setWindowAttribute = lookUp<decltype(&DwmSetWindowAttribute)>(L"dwmapi.dll", "DwmSetWindowAttribute");
    // Each row ties an import to its spy and to whether the real function was found, since a spy
    // without one would have nothing to forward to.
    const struct {
        const char* dll;
        const char* function;
        void* spy;
        bool found;
    } spies[] = {
        {"user32.dll", "RegisterClassW", reinterpret_cast<void*>(&spyRegisterClass), gSystem.registerClass != nullptr},
        {"user32.dll", "UnregisterClassW", reinterpret_cast<void*>(&spyUnregisterClass), gSystem.unregisterClass != nullptr},
        {"user32.dll", "CreateWindowExW", reinterpret_cast<void*>(&spyCreateWindow), gSystem.createWindow != nullptr},
        {"user32.dll", "ShowWindow", reinterpret_cast<void*>(&spyShowWindow), gSystem.showWindow != nullptr},
        {"dwmapi.dll", "DwmSetWindowAttribute", reinterpret_cast<void*>(&spySetWindowAttribute),
            gSystem.setWindowAttribute != nullptr},
    };
    bool all = true;
    for (const auto& s : spies) {
        // The import slot is touched only if the lookup succeeded. A failure is recorded and the
        // remaining spies are still installed.
        if (!s.found || !spyOnImport(s.dll, s.function, s.spy)) {
            RECORD("spy missing %s!%s", s.dll, s.function);
            all = false;
        }
    }
    // Exit handlers and the destructors of globals run in reverse order. Registered here, after
    // gHostClass was set up, the handler runs while that string still exists.
    std::atexit(recordClassAtExit);
    return all;
}();

std::string consoleState()
{
    DWORD processes[8];
    // Counts the processes attached to the console, 0 when there is none. Just the count is used,
    // so it does not matter if more than 8 are attached.
    const DWORD count = GetConsoleProcessList(processes, 8);
    if (count == 0) {
        return "none";
    }
    // A console this program allocated for itself has it as the single process, while one taken
    // over from a parent has at least two.
    return count > 1 ? "shared" : "own";
}

bool isConsole(FILE* stream)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    // Reading the console mode fails for a file or a pipe, which is what tells a redirected stream
    // from a console.
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Relative project paths name files beside the executable, as with the real engine.
std::wstring besideProgram(const char* path)
{
    wchar_t program[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring folder(program, n);
    // Cuts behind the last separator and keeps it: C:\app\lumro.exe leaves C:\app\, to which the
    // relative path can be added directly.
    folder.erase(folder.find_last_of(L"\\/") + 1);
    const int length = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length - 1 : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), length);
    // A colon in second place or a leading separator marks a path that is used as it is.
    // "data/app.so" has neither and is placed in the program's folder.
    const bool absolute = wide.size() > 1 && (wide[1] == L':' || wide[0] == L'\\' || wide[0] == L'/');
    return absolute ? wide : folder + wide;
}

} // namespace

struct LumroPluginRegistrarImpl {
    std::string name;
};

struct LumroViewImpl {
    HWND window = nullptr;
};

struct LumroEngineImpl {
    // Owns the registrars. Each is a separate allocation, so the pointers handed out stay valid as
    // more names are added.
    std::map<std::string, std::unique_ptr<LumroPluginRegistrarImpl>> registrars;
    // Holds one pending callback and is emptied when a frame uses it; null means that a frame is
    // drawn without being reported.
    void (*nextFrame)(void*) = nullptr;
    void* nextFrameData = nullptr;
    bool firstFrameSeen = false;
    std::wstring closeFile;
    bool closeAfterFirstFrame = false;
    // A GetTickCount value, which checkClose compares with the current one.
    DWORD closeDeadline = 0;
};

// Holds the engine and the view by value, so the references handed out for them point into this
// object and end with it.
struct LumroViewControllerImpl {
    LumroEngineImpl engine;
    LumroViewImpl view;
};

namespace {

// Closes the host's window as the user would, recording the view's and the window's sizes.
void closeHostWindow(HWND view, const char* why)
{
    HWND host = GetAncestor(view, GA_PARENT);
    RECT client{};
    GetClientRect(host, &client);
    RECT viewRect{};
    GetClientRect(view, &viewRect);
    RECORD("closing the window%s host-rect %s view=%ldx%ld client=%ldx%ld", why, rectText(host).c_str(), viewRect.right,
        viewRect.bottom, client.right, client.bottom);
    // Posted and not sent, so the window closes from the message loop after the current handler
    // has returned. Closing it on the spot could destroy the controller that presentFrame is still
    // using.
    PostMessageW(host, WM_CLOSE, 0, 0);
}

void presentFrame(LumroViewControllerImpl& controller)
{
    LumroEngineImpl& engine = controller.engine;
    HWND view = controller.view.window;
    HWND host = GetAncestor(view, GA_PARENT);
    // Frames without a waiting callback end here, so later repaints add nothing to the record and
    // do not start the timer again.
    if (!engine.nextFrame) {
        return;
    }
    RECT client{};
    GetClientRect(host, &client);
    RECT viewRect{};
    GetClientRect(view, &viewRect);
    wchar_t title[64] = L"";
    GetWindowTextW(host, title, 64);
    // Written before the callback runs, so host-visible shows the window's state before the host
    // reacts to the frame.
    RECORD("frame first=%s parent-is-host=%s title=%s host-visible=%s host-rect %s view=%ldx%ld client=%ldx%ld",
        yesNo(!engine.firstFrameSeen), yesNo(host == gHostWindow), utf8(title).c_str(), yesNo(IsWindowVisible(host) != 0),
        rectText(host).c_str(), viewRect.right, viewRect.bottom, client.right, client.bottom);
    engine.firstFrameSeen = true;
    // The callback is taken out before it is called, so it runs once, and one that it sets itself
    // is kept for the following frame.
    auto callback = std::exchange(engine.nextFrame, nullptr);
    callback(std::exchange(engine.nextFrameData, nullptr));
    RECORD("after frame callback host-visible=%s zoomed=%s", yesNo(IsWindowVisible(host) != 0), yesNo(IsZoomed(host) != 0));
    if (engine.closeAfterFirstFrame) {
        closeHostWindow(view, "");
    } else {
        // From here the close waits for the timer, which looks for the file and watches the time
        // limit on each tick.
        engine.closeDeadline = GetTickCount() + kCloseLimitMs;
        SetTimer(view, kCloseTimer, kClosePollMs, nullptr);
    }
}

void checkClose(LumroViewControllerImpl& controller)
{
    LumroEngineImpl& engine = controller.engine;
    // Without a file name this stays false, and the time limit alone closes the window.
    const bool fileThere =
        !engine.closeFile.empty() && GetFileAttributesW(engine.closeFile.c_str()) != INVALID_FILE_ATTRIBUTES;
    // The signed difference stays right when the 32-bit tick count wraps to zero. With a deadline
    // of 0x10 and a count of 0xFFFFFFF0 it is -32, so the time has not come yet.
    const bool late = static_cast<LONG>(GetTickCount() - engine.closeDeadline) >= 0;
    if (fileThere || late) {
        // Stopped first, so that another tick cannot post a second close.
        KillTimer(controller.view.window, kCloseTimer);
        closeHostWindow(controller.view.window, fileThere ? "" : " (time limit)");
    }
}

LRESULT CALLBACK viewProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Null until WM_NCCREATE has stored the pointer, which is why the handlers below test it
    // before use.
    auto* controller = reinterpret_cast<LumroViewControllerImpl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_NCCREATE:
        // The controller was passed as the last argument when the view was created and is stored
        // here, so that later messages can find it.
        SetWindowLongPtrW(window, GWLP_USERDATA,
            reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
        break;
    case WM_ERASEBKGND:
        // Tells the system that the background is dealt with. The paint code fills the area
        // itself, and erasing first would only add flicker.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        HBRUSH page = CreateSolidBrush(kPageColour);
        FillRect(dc, &paint.rcPaint, page);
        DeleteObject(page);
        // Marks the area as painted; without this the system would go on sending WM_PAINT.
        EndPaint(window, &paint);
        if (controller) {
            presentFrame(*controller);
        }
        return 0;
    }
    case kFrameMessage:
        // A frame drawn whether or not the window is on screen yet, as an engine renders.
        if (controller) {
            RECT r{};
            GetClientRect(window, &r);
            // Draws outside WM_PAINT, which a window that is not visible does not receive. The
            // host keeps its window hidden until the first frame, so waiting for a paint message
            // would leave both sides waiting.
            HDC dc = GetDC(window);
            HBRUSH page = CreateSolidBrush(kPageColour);
            FillRect(dc, &r, page);
            DeleteObject(page);
            ReleaseDC(window, dc);
            presentFrame(*controller);
        }
        return 0;
    case WM_TIMER:
        if (controller && wparam == kCloseTimer) {
            checkClose(*controller);
        }
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool registerViewClass()
{
    // The class is registered once for the process; a failed attempt is made again on the next
    // call.
    static bool registered = false;
    if (!registered) {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = viewProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = kViewClass;
        // Calls the system's function directly, so the view's class does not appear in the record
        // among the host's calls.
        registered = gSystem.registerClass && gSystem.registerClass(&windowClass) != 0;
    }
    return registered;
}

} // namespace

extern "C" {

LumroViewControllerRef LumroViewControllerCreate(int width, int height, const LumroEngineProperties* project)
{
    RECORD("engine create size=%dx%d console=%s stdout-console=%s stderr-console=%s", width, height, consoleState().c_str(),
        yesNo(isConsole(stdout)), yesNo(isConsole(stderr)));
    // A null result means that there is no controller at all, unlike the requested view failure
    // below, which returns one without a window.
    if (!project || !project->aot_library_path) {
        std::fprintf(stderr, "lumro engine: no app library given\n");
        return nullptr;
    }
    RECORD("project assets=%s icu=%s library=%s", project->assets_path ? project->assets_path : "(none)",
        project->icu_data_path ? project->icu_data_path : "(none)", project->aot_library_path);
    RECORD("arguments %d", project->entrypoint_argc);
    for (int i = 0; i < project->entrypoint_argc; ++i) {
        RECORD("argument %d [%s]", i, project->entrypoint_argv[i] ? project->entrypoint_argv[i] : "(null)");
    }
    const std::wstring library = besideProgram(project->aot_library_path);
    // Checks just that the file exists; the library is not loaded.
    if (GetFileAttributesW(library.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::fprintf(stderr, "lumro engine: cannot load the app library %s\n", utf8(library.c_str()).c_str());
        RECORD("engine create failed: no app library");
        return nullptr;
    }
    auto controller = std::make_unique<LumroViewControllerImpl>();
    const std::wstring close = environment(L"LUMRO_STANDIN_CLOSE");
    controller->engine.closeAfterFirstFrame = close == L"first-frame";
    if (!controller->engine.closeAfterFirstFrame) {
        // Any text other than "first-frame" is taken as a file name. An empty one leaves the time
        // limit as the way to close.
        controller->engine.closeFile = close;
    }
    if (environment(L"LUMRO_STANDIN_FAIL") == L"view") {
        RECORD("view not created (as asked)");
        // The controller is returned with a null window, so its engine can be fetched while asking
        // for its view gives null.
        return controller.release();
    }
    // Made as a child of the message-only parent; the host moves it into its window.
    if (registerViewClass() && gSystem.createWindow) {
        // Goes past the create spy, so the view is not recorded as one of the host's windows. The
        // controller travels as the creation parameter and reaches viewProcedure with WM_NCCREATE.
        controller->view.window = gSystem.createWindow(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
            width, height, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), controller.get());
    }
    RECORD("view created=%s", yesNo(controller->view.window != nullptr));
    // Ownership passes to the caller, who gives it back through LumroViewControllerDestroy.
    return controller.release();
}

void LumroViewControllerDestroy(LumroViewControllerRef controller)
{
    if (!controller) {
        return;
    }
    // Tells whether the engine was shut down while the host's window still existed or after it was
    // gone.
    RECORD("engine destroyed host-window-alive=%s", yesNo(gHostWindow && IsWindow(gHostWindow)));
    if (controller->view.window) {
        // Comes before the delete because the view still receives messages while it is destroyed,
        // and its procedure reads the controller.
        DestroyWindow(controller->view.window);
    }
    delete controller;
}

LumroEngineRef LumroViewControllerGetEngine(LumroViewControllerRef controller)
{
    return controller ? &controller->engine : nullptr;
}

LumroViewRef LumroViewControllerGetView(LumroViewControllerRef controller)
{
    // A controller without a window has no view to give, which is how the requested view failure
    // shows to the host.
    return controller && controller->view.window ? &controller->view : nullptr;
}

void LumroViewControllerForceRedraw(LumroViewControllerRef controller)
{
    if (controller && controller->view.window) {
        RECORD("force redraw");
        InvalidateRect(controller->view.window, nullptr, FALSE);
        // Covers a hidden view, for which the invalidation above brings no WM_PAINT. If both
        // messages arrive, the first one uses up the callback and the other just draws.
        PostMessageW(controller->view.window, kFrameMessage, 0, 0);
    }
}

// Claims no message and leaves the result untouched.
bool LumroViewControllerHandleTopLevelWindowProc(LumroViewControllerRef, uintptr_t, uint32_t, uintptr_t, intptr_t, intptr_t*)
{
    return false;
}

uintptr_t LumroViewGetNativeWindow(LumroViewRef view)
{
    return view ? reinterpret_cast<uintptr_t>(view->window) : 0;
}

LumroEngineRef LumroEngineCreateHeadless(const LumroEngineProperties*)
{
    return nullptr;
}

void LumroEngineDestroy(LumroEngineRef) {}

const LumroAppHost* LumroEngineGetAppHost(LumroEngineRef)
{
    return nullptr;
}

void LumroEngineReloadSystemFonts(LumroEngineRef)
{
    RECORD("reload system fonts");
}

// Keeps one callback at a time: a second call before the next frame replaces the first.
void LumroEngineSetNextFrameCallback(LumroEngineRef engine, void (*callback)(void*), void* userData)
{
    if (engine) {
        RECORD("next-frame callback set");
        engine->nextFrame = callback;
        engine->nextFrameData = userData;
    }
}

LumroPluginRegistrarRef LumroEngineGetPluginRegistrar(LumroEngineRef engine, const char* pluginName)
{
    if (!engine || !pluginName) {
        return nullptr;
    }
    // Adds an empty slot for a new name, which is filled below. Asking again for the same name
    // returns the same registrar, and the engine keeps ownership of it.
    auto& slot = engine->registrars[pluginName];
    if (!slot) {
        slot = std::make_unique<LumroPluginRegistrarImpl>(LumroPluginRegistrarImpl{pluginName});
    }
    return slot.get();
}

LumroMessengerRef LumroPluginRegistrarGetMessenger(LumroPluginRegistrarRef)
{
    return nullptr;
}

const char* LumroPluginRegistrarGetAssetsPath(LumroPluginRegistrarRef)
{
    return "";
}

// Ignores its arguments, so the function passed with the plugin is not called, not even when the
// engine is destroyed.
void LumroPluginRegistrarAddPlugin(LumroPluginRegistrarRef, void*, void (*)(void*)) {}

bool LumroMessengerSend(LumroMessengerRef, const char*, const uint8_t*, size_t)
{
    return false;
}

// Reports failure without calling the reply function.
bool LumroMessengerSendWithReply(LumroMessengerRef, const char*, const uint8_t*, size_t, LumroBinaryReply, void*)
{
    return false;
}

void LumroMessengerSendResponse(LumroMessengerRef, LumroMessageResponseHandle*, const uint8_t*, size_t) {}

void LumroMessengerSetCallback(LumroMessengerRef, const char*, LumroMessageCallback, void*) {}

// The effective DPI of the monitor (the system DPI where the system cannot tell per monitor).
unsigned LumroDesktopGetDpiForMonitor(uintptr_t monitor)
{
    unsigned dpi = 0;
    // Loaded at run time and not imported, so the program also starts on a system without this DLL
    // or function.
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        using GetDpiForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
        if (auto get =
                reinterpret_cast<GetDpiForMonitor>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))) {
            UINT x = 0;
            UINT y = 0;
            if (SUCCEEDED(get(reinterpret_cast<HMONITOR>(monitor), 0, &x, &y))) {
                dpi = x;
            }
        }
        FreeLibrary(shcore);
    }
    // Zero stands for every way the first attempt can fail: no DLL, no such function or a failed
    // call. The screen's value is used then.
    if (dpi == 0) {
        HDC screen = GetDC(nullptr);
        dpi = static_cast<unsigned>(GetDeviceCaps(screen, LOGPIXELSX));
        ReleaseDC(nullptr, screen);
    }
    RECORD("monitor dpi %u", dpi);
    return dpi;
}

void LumroDesktopResyncOutputStreams(void)
{
    // Changes no stream; the line shows whether stdout and stderr lead to a console at the moment
    // the host calls this.
    RECORD("resync output streams stdout-console=%s stderr-console=%s", yesNo(isConsole(stdout)), yesNo(isConsole(stderr)));
}

} // extern "C"

namespace {

// The plugins' registration functions record which registrar each one got, in call order.
void recordPlugin(const char* plugin, LumroPluginRegistrarRef registrar)
{
    // A null registrar is written as "(none)", so a registration without one is still visible in
    // the record.
    RECORD("plugin %s registrar=%s", plugin, registrar ? registrar->name.c_str() : "(none)");
}

} // namespace

extern "C" {

// Like the functions below, it writes a fixed label beside the name the host asked a registrar
// for, so a plugin paired with the wrong name shows up in its line.
void AudioPlayerPluginRegisterWithRegistrar(LumroPluginRegistrarRef r)
{
    recordPlugin("audio-playback", r);
}
void CloudDocumentsPluginRegisterWithRegistrar(LumroPluginRegistrarRef r)
{
    recordPlugin("cloud-documents", r);
}
void CloudAuthPluginRegisterWithRegistrar(LumroPluginRegistrarRef r)
{
    recordPlugin("authentication", r);
}
void CloudCorePluginRegisterWithRegistrar(LumroPluginRegistrarRef r)
{
    recordPlugin("cloud-core", r);
}
void CloudStoragePluginRegisterWithRegistrar(LumroPluginRegistrarRef r)
{
    recordPlugin("cloud-storage", r);
}
void PermissionPluginRegisterWithRegistrar(LumroPluginRegistrarRef r)
{
    recordPlugin("permission-handling", r);
}
void AudioRecorderPluginRegisterWithRegistrar(LumroPluginRegistrarRef r)
{
    recordPlugin("audio-recording", r);
}
void UrlLauncherPluginRegisterWithRegistrar(LumroPluginRegistrarRef r)
{
    recordPlugin("url-launching", r);
}
// Nothing is registered for decompression here; the line just proves that the host made the call
// and where in the order it came.
void ZstdPluginRegisterWithRegistrar(LumroPluginRegistrarRef r)
{
    recordPlugin("zstd-decompression", r);
}

} // extern "C"
