// Makes the speech models available on local disk: the Whisper encoder, decoder and tokens
// of one variant and the Silero voice-activity model. A present file of plausible size
// stays; a missing or implausible one comes from a zstd-compressed asset (variants marked
// to use assets) or is downloaded, each through a ".part" file. Assets are read, decompressed
// and written in chunks on a worker thread, so the event loop never waits for them. One
// preparation runs at a time in the process; a second one waits and then finds the files in
// place.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QIODevice>
#include <QString>

#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "app/platform/http_download.h"
#include "app/platform/logging.h"
#include "app/platform/worker_thread.h"
#include "app/services/remote_config_service.h"

namespace lumro {

struct WhisperModelVariant {
    QString encoder;
    QString decoder;
    QString tokens;
    bool useAssets = false;
    QString version;
    QString baseUrl; // a file's address is baseUrl + "/" + name
};

// The hosts and owners in the models' download addresses; the path shapes around them are
// fixed.
struct SherpaModelHosts {
    QString repositoryHost;  // Whisper repositories: <host>/<owner>/sherpa-onnx-whisper-<variant>/resolve/main
    QString repositoryOwner;
    QString releaseHost;     // silero_vad.onnx: <host>/<owner>/sherpa-onnx/releases/download/asr-models
    QString releaseOwner;

    // The deployment settings the app was built with.
    [[nodiscard]] static SherpaModelHosts compiledIn();
};

// Where the models come from and how big they are: deployment settings, compiled in.
struct SherpaModelSettings {
    std::map<QString, WhisperModelVariant> whisperModelVariants;
    QString configuredVariant = RemoteConfigService::asrWhisperModel(); // the variant ensureModels selects
    QString vadUrl;                                                     // address of "silero_vad.onnx"
    std::map<QString, qint64> expectedModelSizes;
    QString supportDir;         // the application-support folder
    Millis stallTimeout{30000}; // a download with no bytes for this long fails

    // The built-in tables on the given hosts, and the platform's folder.
    [[nodiscard]] static SherpaModelSettings defaults(const SherpaModelHosts& hosts = SherpaModelHosts::compiledIn());
};

// The outside services a preparation uses. Unset members get the app's own.
struct SherpaModelSources {
    std::shared_ptr<HttpDownloadClient> http;
    // Opens an asset by key; nullptr when the app has no such asset. Called on the worker.
    std::function<std::unique_ptr<QIODevice>(const QString& key)> openAsset;
    // Where assets are decompressed; unset: one worker shared by every preparation.
    std::shared_ptr<WorkerThread> worker;
    Clock* clock = nullptr;
};

class SherpaModelService {
public:
    using ProgressCallback = std::function<void(double)>;

    explicit SherpaModelService(SherpaModelSettings settings = SherpaModelSettings::defaults(),
        SherpaModelSources sources = {});

    // Completes when all four files are in place; fails with the first file's failure.
    Task<> ensureModels(ProgressCallback onProgress = {});

    [[nodiscard]] QString pathFor(const QString& fileName) const;
    [[nodiscard]] QString encoderFilename() const;
    [[nodiscard]] QString decoderFilename() const;
    [[nodiscard]] QString tokensFilename() const;
    [[nodiscard]] QString variant() const;

    [[nodiscard]] static bool isSizeAcceptable(const std::map<QString, qint64>& expected, const QString& name, qint64 size);

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace lumro
