// lumro.exe: the host shell on Win32.
#include <windows.h>

#include "engine/engine_client.h"
#include "host/host_utils.h"
#include "host/win32/win32_window_system.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int)
{
    // Lives until RunHost has returned; the value RunHost returns becomes the process's exit code.
    lumro::host::Win32WindowSystem system;
    return lumro::host::RunHost(system, lumro::engine::EngineLibrary::native());
}
