/*
 * Turns a library path into a table of typed function pointers. loadApi looks the path up in a
 * process-wide map under a mutex and calls open only for a path it has not seen; open loads the
 * library, checks its version and fills an Api through bind, one symbol at a time. A failure at
 * any step throws, so callers get either a fully bound table or an exception, never a partly
 * filled one.
 */
#include "app/platform/sherpa_onnx_api.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include <QFile>
#include <QFileInfo>

#include "app/platform/exception.h"

namespace lumro::sherpa {

namespace {

// Fn is deduced from the slot, so the pointer type declared in Api decides how the symbol will be
// called. dlsym knows nothing of signatures: a declaration that differs from the library's
// function still binds and goes wrong only at the call.
template <class Fn>
void bind(void* handle, const QString& path, const char* name, Fn*& slot)
{
    void* symbol = dlsym(handle, name);
    if (!symbol) {
        throw Exception(QStringLiteral("Speech library %1 lacks the function %2").arg(path, QString::fromLatin1(name)));
    }
    slot = reinterpret_cast<Fn*>(symbol);
}

std::shared_ptr<const Api> open(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // Clears any error left by an earlier dl call, so that the text read after a failed dlopen
    // belongs to this one.
    dlerror();
    // RTLD_LOCAL keeps its symbols out of the global namespace; its own dependency
    // (onnxruntime) is found beside it through its run path.
    void* handle = dlopen(native.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw Exception(QStringLiteral("Cannot open the speech library %1: %2")
                            .arg(path, QString::fromLocal8Bit(why ? why : "unknown error")));
    }
    auto api = std::make_shared<Api>();
    api->libraryPath = path;
    // The version function is bound and called before the others, so a library of another version
    // is reported as such and not as lacking some function.
    bind(handle, path, "SherpaOnnxGetVersionStr", api->GetVersionStr);
    const char* version = api->GetVersionStr();
    // A null version reads as empty text and is then refused like any other mismatch.
    api->version = QString::fromUtf8(version ? version : "");
    if (api->version != QLatin1String(kSherpaOnnxVersion)) {
        // Leave it loaded: unloading a library that may have started threads is not safe.
        throw Exception(QStringLiteral("Speech library %1 has version \"%2\"; this program needs version %3")
                            .arg(path, api->version, QLatin1String(kSherpaOnnxVersion)));
    }
    bind(handle, path, "SherpaOnnxGetGitSha1", api->GetGitSha1);
    bind(handle, path, "SherpaOnnxCreateOfflineRecognizer", api->CreateOfflineRecognizer);
    bind(handle, path, "SherpaOnnxDestroyOfflineRecognizer", api->DestroyOfflineRecognizer);
    bind(handle, path, "SherpaOnnxCreateOfflineStream", api->CreateOfflineStream);
    bind(handle, path, "SherpaOnnxDestroyOfflineStream", api->DestroyOfflineStream);
    bind(handle, path, "SherpaOnnxAcceptWaveformOffline", api->AcceptWaveformOffline);
    bind(handle, path, "SherpaOnnxDecodeOfflineStream", api->DecodeOfflineStream);
    bind(handle, path, "SherpaOnnxGetOfflineStreamResult", api->GetOfflineStreamResult);
    bind(handle, path, "SherpaOnnxDestroyOfflineRecognizerResult", api->DestroyOfflineRecognizerResult);
    bind(handle, path, "SherpaOnnxCreateVoiceActivityDetector", api->CreateVoiceActivityDetector);
    bind(handle, path, "SherpaOnnxDestroyVoiceActivityDetector", api->DestroyVoiceActivityDetector);
    bind(handle, path, "SherpaOnnxVoiceActivityDetectorAcceptWaveform", api->VoiceActivityDetectorAcceptWaveform);
    bind(handle, path, "SherpaOnnxVoiceActivityDetectorEmpty", api->VoiceActivityDetectorEmpty);
    bind(handle, path, "SherpaOnnxVoiceActivityDetectorDetected", api->VoiceActivityDetectorDetected);
    bind(handle, path, "SherpaOnnxVoiceActivityDetectorPop", api->VoiceActivityDetectorPop);
    bind(handle, path, "SherpaOnnxVoiceActivityDetectorClear", api->VoiceActivityDetectorClear);
    bind(handle, path, "SherpaOnnxVoiceActivityDetectorFront", api->VoiceActivityDetectorFront);
    bind(handle, path, "SherpaOnnxDestroySpeechSegment", api->DestroySpeechSegment);
    bind(handle, path, "SherpaOnnxVoiceActivityDetectorReset", api->VoiceActivityDetectorReset);
    bind(handle, path, "SherpaOnnxVoiceActivityDetectorFlush", api->VoiceActivityDetectorFlush);
    return api;
}

} // namespace

QString libraryFileName()
{
#ifdef _WIN32
    return QStringLiteral("sherpa-onnx-c-api.dll");
#else
    return QStringLiteral("libsherpa-onnx-c-api.so");
#endif
}

QString defaultLibraryPath()
{
    Dl_info info{};
    // The address of this very function tells dladdr which module to name, which gives the folder
    // of the shared library holding this code even when the executable lies elsewhere.
    if (dladdr(reinterpret_cast<void*>(&defaultLibraryPath), &info) && info.dli_fname) {
        return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath() + QLatin1Char('/') + libraryFileName();
    }
    // Without a folder the bare name is returned; dlopen looks up a name without a slash in the
    // system's library search path.
    return libraryFileName();
}

std::shared_ptr<const Api> loadApi(const QString& path)
{
    // Bindings are made on the event loop, but the decode worker reads them too.
    static std::mutex mutex;
    // Keyed by the path text as given, so two spellings of one file get separate entries.
    static std::map<QString, std::shared_ptr<const Api>> loaded;
    const std::lock_guard lock(mutex);
    if (auto it = loaded.find(path); it != loaded.end()) {
        return it->second;
    }
    // Runs with the mutex held, so a second thread asking for the same path waits and then finds
    // the entry. When open throws, nothing is stored and the next call tries again.
    auto api = open(path);
    loaded.emplace(path, api);
    return api;
}

} // namespace lumro::sherpa
