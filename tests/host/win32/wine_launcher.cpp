// Starts a program the way the test needs it, under Wine: "console" opens a console and runs
// the program from it; "debugger" runs it, without a console, as this program's debuggee.
// Waits for it (60 s at most) and exits with its exit code; 124 after the time-out, 125 when
// it cannot be started. An argument "<lone-surrogate>" is passed as a text that holds an
// unpaired UTF-16 surrogate. Usage: wine_launcher console|debugger PROGRAM [ARG...]
#include <windows.h>

#include <string>

namespace {

constexpr DWORD kTimeLimitMs = 60000;

// One argument quoted for the shell's argument splitter.
std::wstring quoted(const std::wstring& argument)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

int waitFor(const PROCESS_INFORMATION& process)
{
    if (WaitForSingleObject(process.hProcess, kTimeLimitMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 124);
        return 124;
    }
    DWORD code = 125;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}

int debugUntilExit(const PROCESS_INFORMATION& process)
{
    const DWORD deadline = GetTickCount() + kTimeLimitMs;
    for (;;) {
        const DWORD left = deadline - GetTickCount();
        DEBUG_EVENT event{};
        if (static_cast<LONG>(left) <= 0 || !WaitForDebugEvent(&event, left)) {
            TerminateProcess(process.hProcess, 124);
            return 124;
        }
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile) {
                CloseHandle(event.u.CreateProcessInfo.hFile);
            }
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile) {
                CloseHandle(event.u.LoadDll.hFile);
            }
            break;
        case EXCEPTION_DEBUG_EVENT:
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                status = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            if (event.dwProcessId == process.dwProcessId) {
                ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
                return static_cast<int>(event.u.ExitProcess.dwExitCode);
            }
            break;
        default:
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        return 125;
    }
    const std::wstring mode = argv[1];
    if (mode != L"console" && mode != L"debugger") {
        return 125;
    }
    std::wstring commandLine = quoted(argv[2]);
    for (int i = 3; i < argc; ++i) {
        const std::wstring argument = argv[i];
        commandLine += L" " + quoted(argument == L"<lone-surrogate>" ? std::wstring(L"x\xD800y") : argument);
    }
    // Under Wine a console program started from a Unix shell has no console of its own. The
    // program starts detached either way, as a graphical program started from a console
    // on Windows: it has a console only when it attaches to ours or opens its own.
    FreeConsole();
    DWORD flags = DETACHED_PROCESS;
    if (mode == L"console") {
        if (!AllocConsole()) {
            return 125;
        }
    } else {
        flags |= DEBUG_ONLY_THIS_PROCESS;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(argv[2], commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &process)) {
        return 125;
    }
    const int code = mode == L"debugger" ? debugUntilExit(process) : waitFor(process);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}
