// Stand-ins for the engine library and the plugin modules, which Windows builds link as
// their own DLLs: the cross-compiled check of the Win32 backend links against these. The
// program they make starts, reports that no engine is there and exits 1.
#include <cstdio>

#include "engine/lumro_engine.h"
#include "plugins/audio_player_plugin.h"
#include "plugins/audio_recorder_plugin.h"
#include "plugins/cloud_plugins.h"
#include "plugins/permission_plugin.h"
#include "plugins/url_launcher_plugin.h"
#include "plugins/zstd_plugin.h"

extern "C" {

// The null controller leaves MainWindow::OnWindowCreated without an engine or a view, so it
// returns false. The line on stderr tells the user why.
LumroViewControllerRef LumroViewControllerCreate(int, int, const LumroEngineProperties*)
{
    std::fprintf(stderr, "lumro engine: not part of this build\n");
    return nullptr;
}
// Nothing to release, since creation hands out no controller.
void LumroViewControllerDestroy(LumroViewControllerRef) {}
// The null engine may be passed to the engine functions below, which ignore their arguments.
LumroEngineRef LumroViewControllerGetEngine(LumroViewControllerRef)
{
    return nullptr;
}
LumroViewRef LumroViewControllerGetView(LumroViewControllerRef)
{
    return nullptr;
}
void LumroViewControllerForceRedraw(LumroViewControllerRef) {}
// False means the message was not handled, so the window's own procedure goes on with it. The
// result pointer is not written.
bool LumroViewControllerHandleTopLevelWindowProc(LumroViewControllerRef, uintptr_t, uint32_t, uintptr_t, intptr_t, intptr_t*)
{
    return false;
}
// 0 is the null window handle: there is no view to embed.
uintptr_t LumroViewGetNativeWindow(LumroViewRef)
{
    return 0;
}
void LumroEngineReloadSystemFonts(LumroEngineRef) {}
// The callback is dropped without being called.
void LumroEngineSetNextFrameCallback(LumroEngineRef, void (*)(void*), void*) {}
LumroPluginRegistrarRef LumroEngineGetPluginRegistrar(LumroEngineRef, const char*)
{
    return nullptr;
}
LumroMessengerRef LumroPluginRegistrarGetMessenger(LumroPluginRegistrarRef)
{
    return nullptr;
}
const char* LumroPluginRegistrarGetAssetsPath(LumroPluginRegistrarRef)
{
    // An empty string, not null, so that a caller can read it as a C string.
    return "";
}
// The pointer is not kept and the function is not called.
void LumroPluginRegistrarAddPlugin(LumroPluginRegistrarRef, void*, void (*)(void*)) {}
bool LumroMessengerSend(LumroMessengerRef, const char*, const uint8_t*, size_t)
{
    return false;
}
// The reply callback is not called; the false result is the only sign that no answer will come.
bool LumroMessengerSendWithReply(LumroMessengerRef, const char*, const uint8_t*, size_t, LumroBinaryReply, void*)
{
    return false;
}
void LumroMessengerSendResponse(LumroMessengerRef, LumroMessageResponseHandle*, const uint8_t*, size_t) {}
void LumroMessengerSetCallback(LumroMessengerRef, const char*, LumroMessageCallback, void*) {}
unsigned LumroDesktopGetDpiForMonitor(uintptr_t)
{
    // 96 DPI is the 100 % scale on Windows: 96 / 96 = 1, so a width of 1280 stays 1280.
    return 96;
}
void LumroDesktopResyncOutputStreams(void) {}

// The registration functions exist so that references to them link. They do not touch the
// registrar, which is null in this build.
void AudioPlayerPluginRegisterWithRegistrar(LumroPluginRegistrarRef) {}
void PermissionPluginRegisterWithRegistrar(LumroPluginRegistrarRef) {}
void AudioRecorderPluginRegisterWithRegistrar(LumroPluginRegistrarRef) {}
void UrlLauncherPluginRegisterWithRegistrar(LumroPluginRegistrarRef) {}
void ZstdPluginRegisterWithRegistrar(LumroPluginRegistrarRef) {}
void CloudDocumentsPluginRegisterWithRegistrar(LumroPluginRegistrarRef) {}
void CloudAuthPluginRegisterWithRegistrar(LumroPluginRegistrarRef) {}
void CloudCorePluginRegisterWithRegistrar(LumroPluginRegistrarRef) {}
void CloudStoragePluginRegisterWithRegistrar(LumroPluginRegistrarRef) {}

} // extern "C"
