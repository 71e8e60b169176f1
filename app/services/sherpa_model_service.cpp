/*
 * Makes the speech model files ready on disk and tells where they are. Preparations are queued
 * process-wide; each picks the variant, creates the folders and then handles four files in turn. A
 * file of plausible size is kept, otherwise it is unpacked from a bundled asset where the variant
 * allows that, and downloaded if this gives nothing. New content goes to a .part file that is
 * renamed once its checks pass. The shared state stays on the event loop, while decompression runs
 * on a worker thread and posts its progress back.
 */
#include "app/services/sherpa_model_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "app/platform/assets.h"
#include "app/platform/event_loop.h"
#include "app/platform/zstd_library.h"

// LUMRO_MODEL_REPOSITORY_HOST, _OWNER, LUMRO_MODEL_RELEASE_HOST and _OWNER come from the build
// settings of the same names.

namespace lumro {

namespace {

const QString kVadFile = QStringLiteral("silero_vad.onnx");
const QString kBaseVariant = QStringLiteral("base");

// Binary megabytes with one decimal: 95000000 bytes gives "90.6".
QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1024.0 / 1024.0, 'f', 1);
}

void removeIfExists(const QString& path)
{
    if (QFileInfo::exists(path)) {
        QFile::remove(path);
    }
}

// One preparation of the model files at a time in the process.
SerialChain& preparations()
{
    // Shared by all service objects, since two of them may work in the same support folder, with
    // the same .part names.
    static SerialChain chain;
    return chain;
}

} // namespace

SherpaModelHosts SherpaModelHosts::compiledIn()
{
    return {QStringLiteral(LUMRO_MODEL_REPOSITORY_HOST), QStringLiteral(LUMRO_MODEL_REPOSITORY_OWNER),
        QStringLiteral(LUMRO_MODEL_RELEASE_HOST), QStringLiteral(LUMRO_MODEL_RELEASE_OWNER)};
}

SherpaModelSettings SherpaModelSettings::defaults(const SherpaModelHosts& hosts)
{
    const auto repository = [&](const QString& variant) {
        return hosts.repositoryHost + QLatin1Char('/') + hosts.repositoryOwner + QStringLiteral("/sherpa-onnx-whisper-")
            + variant + QStringLiteral("/resolve/main");
    };
    SherpaModelSettings s;
    s.whisperModelVariants = {
        {QStringLiteral("base"),
            {QStringLiteral("base-encoder.onnx"), QStringLiteral("base-decoder.onnx"), QStringLiteral("base-tokens.txt"),
                true, QStringLiteral("v1-whisper-base"), repository(QStringLiteral("base"))}},
        {QStringLiteral("small"),
            {QStringLiteral("small-encoder.int8.onnx"), QStringLiteral("small-decoder.int8.onnx"),
                QStringLiteral("small-tokens.txt"), false, QStringLiteral("v1-whisper-small"),
                repository(QStringLiteral("small"))}},
    };
    s.vadUrl = hosts.releaseHost + QLatin1Char('/') + hosts.releaseOwner
        + QStringLiteral("/sherpa-onnx/releases/download/asr-models/silero_vad.onnx");
    // Rough sizes, used with two tolerances: from half to double for a file on disk or downloaded,
    // and ten percent either way for an unpacked asset. A file without an entry here passes with
    // any size above zero.
    s.expectedModelSizes = {
        {QStringLiteral("base-encoder.onnx"), 95000000},
        {QStringLiteral("base-decoder.onnx"), 196000000},
        {QStringLiteral("base-tokens.txt"), 500000},
        {QStringLiteral("small-encoder.int8.onnx"), 170000000},
        {QStringLiteral("small-decoder.int8.onnx"), 450000000},
        {QStringLiteral("small-tokens.txt"), 800000},
        {kVadFile, 600000},
    };
    s.supportDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return s;
}

// Held through shared_ptr, so a queued or running preparation keeps it alive when the service
// object goes first. The variant and the two folders are set by prepare(); until then the folders
// are empty and the variant is base.
struct SherpaModelService::State {
    SherpaModelSettings settings;
    SherpaModelSources sources;
    Logger log{QStringLiteral("SherpaModelService")};
    QString variant = kBaseVariant;
    QString modelDir;
    QString vadDir;

    // An unknown key gives the base entry. The service's constructor requires that entry, so at()
    // finds it.
    [[nodiscard]] const WhisperModelVariant& record(const QString& key) const
    {
        const auto it = settings.whisperModelVariants.find(key);
        return it != settings.whisperModelVariants.end() ? it->second : settings.whisperModelVariants.at(kBaseVariant);
    }

    // The sizes for the strict check of unpacked assets. The model files added are those of the
    // base variant, whichever variant is configured; a name missing from the table is unpacked
    // without a size check.
    [[nodiscard]] std::map<QString, qint64> assetSizes(bool useAssets) const
    {
        std::map<QString, qint64> table;
        QStringList names{kVadFile};
        if (useAssets) {
            const auto& base = record(kBaseVariant);
            names << base.encoder << base.decoder << base.tokens;
        }
        for (const auto& name : names) {
            if (const auto it = settings.expectedModelSizes.find(name); it != settings.expectedModelSizes.end()) {
                table.insert(*it);
            }
        }
        return table;
    }
};

namespace {

using State = SherpaModelService::State;
using Progress = SherpaModelService::ProgressCallback;

void report(const Progress& onProgress, double value)
{
    if (onProgress) {
        onProgress(std::clamp(value, 0.0, 1.0));
    }
}

// The decompressed size was implausible: the file is not used.
class UnexpectedSize : public Exception {
public:
    explicit UnexpectedSize(qint64 n) : Exception("Decompressed size unexpected"), size(n) {}
    qint64 size;
};

// Relays progress from the worker to the loop; the relay itself lives on the loop.
using ProgressRelay = std::function<void(double)>;

// Runs on the worker: streams the asset through zstd into part, reporting the share of the
// compressed bytes read. Never touches the service's state, which lives on the loop.
qint64 decompressAssetToFile(const std::function<std::unique_ptr<QIODevice>(const QString&)>& openAsset, const QString& key,
    const QString& part, std::optional<qint64> expected, std::weak_ptr<ProgressRelay> relay)
{
    const std::unique_ptr<QIODevice> in = openAsset(key);
    if (!in) {
        throw Exception("Asset not bundled");
    }
    const std::shared_ptr<const ZstdLibrary> zstd = ZstdLibrary::instance();
    // Call it only when expected holds a value. For an expected 95000000 bytes, 85500000 to
    // 104500000 pass.
    const auto plausible = [&](qint64 n) {
        const double ratio = double(n) / double(*expected);
        return ratio >= 0.9 && ratio <= 1.1;
    };
    // The frame header tells the size: refuse an implausible one before writing anything.
    const std::optional<qint64> announced = zstd->frameContentSize(in->peek(ZstdLibrary::kMaxFrameHeaderSize));
    // A frame may leave out its size; then only the check on the bytes written, further down,
    // applies. The header was peeked and not read, so decompressStream still gets the frame from
    // its first byte.
    if (announced && expected && !plausible(*announced)) {
        throw UnexpectedSize(*announced);
    }
    QFile out(part);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw Exception(QStringLiteral("Cannot write %1: %2").arg(part, out.errorString()));
    }
    const qint64 total = in->size();
    int reported = -1; // in hundredths, so that the loop gets at most a hundred reports
    const auto progress = [&](qint64 consumed, qint64) {
        // With 12 of 50 bytes consumed this is 24. A total of zero always gives 0, which is posted
        // once, because reported starts at -1.
        const int hundredths = total > 0 ? int(consumed * 100 / total) : 0;
        if (hundredths == reported) {
            return;
        }
        reported = hundredths;
        postToEventLoop([relay, share = double(hundredths) / 100.0] {
            // The relay belongs to the coroutine that waits for this job. A report that reaches
            // the loop after that coroutine has ended finds it gone and is dropped, so no late
            // progress gets through.
            if (const auto r = relay.lock()) {
                (*r)(share);
            }
        });
    };
    const qint64 written = zstd->decompressStream(*in, out, progress);
    // QFile buffers its writes, so a full disk may show only here; without this check a short file
    // could pass as written.
    if (!out.flush()) {
        throw Exception(QStringLiteral("Cannot write %1: %2").arg(part, out.errorString()));
    }
    out.close();
    if (written == 0) {
        throw Exception("Decompression returned empty");
    }
    // Checked again on the real count, as the header may have given no size.
    if (expected && !plausible(written)) {
        throw UnexpectedSize(written);
    }
    return written;
}

// Created on first use and kept for the rest of the process; used by services whose sources name
// no worker.
std::shared_ptr<WorkerThread> sharedModelWorker()
{
    static const auto worker = std::make_shared<WorkerThread>();
    return worker;
}

// Returns true once the file is in place under its final name. A failure in opening, unpacking,
// checking or renaming is logged and gives false instead of an exception, which is what lets
// ensureFile go on to the download.
Task<bool> decompressFromAssets(std::shared_ptr<State> s, QString name, QString target, std::map<QString, qint64> table,
    int index, Progress onProgress)
{
    const QString key = QStringLiteral("assets/sherpa_models/v1-whisper-base/") + name + QStringLiteral(".zstd");
    const QString part = target + QStringLiteral(".part");
    s->log.info(QStringLiteral("Decompressing %1 from bundled assets …").arg(name));
    const auto found = table.find(name);
    const std::optional<qint64> expected = found != table.end() ? std::optional<qint64>(found->second) : std::nullopt;
    // Maps one file's share to its quarter of the whole. For the second file at half, 0.5 / 4 + 1
    // / 4 gives 0.375. This local is the only owner, as the job gets a weak pointer.
    const auto relay = std::make_shared<ProgressRelay>([onProgress, index](double share) {
        report(onProgress, share / 4.0 + double(index - 1) / 4.0);
    });
    try {
        std::function<std::unique_ptr<QIODevice>(const QString&)> open = s->sources.openAsset
            ? s->sources.openAsset
            : std::function<std::unique_ptr<QIODevice>(const QString&)>(openAsset);
        std::function<qint64()> job = [open = std::move(open), key, part, expected, weak = std::weak_ptr(relay)] {
            return decompressAssetToFile(open, key, part, expected, weak);
        };
        const std::shared_ptr<WorkerThread> worker = s->sources.worker ? s->sources.worker : sharedModelWorker();
        Task<qint64> decompressed = worker->run<qint64>(std::move(job));
        const qint64 size = co_await std::move(decompressed);
        // QFile::rename does not overwrite, so an old target has to go first.
        removeIfExists(target);
        if (!QFile::rename(part, target)) {
            throw Exception(QStringLiteral("Cannot move %1 into place").arg(part));
        }
        s->log.info(QStringLiteral("%1 decompressed (%2 MB)").arg(name, megabytes(size)));
        co_return true;
    } catch (const UnexpectedSize& unexpected) {
        // UnexpectedSize is thrown only when an expected size was given, so reading *expected
        // below is valid.
        s->log.warning(QStringLiteral("%1 decompressed to %2 bytes, expected ~%3; may be corrupt")
                           .arg(name)
                           .arg(unexpected.size)
                           .arg(*expected));
        s->log.fine(QStringLiteral("Compressed asset %1 not available or corrupt, will download: %2")
                        .arg(key, unexpected.toString()));
    } catch (...) {
        s->log.fine(QStringLiteral("Compressed asset %1 not available or corrupt, will download: %2")
                        .arg(key, describeException(std::current_exception())));
    }
    // Both handlers end up here, so the download that follows starts with neither file left over.
    removeIfExists(part);
    removeIfExists(target);
    co_return false;
}

// Fetches one file into target, or throws after removing its partial file. The checks on length
// and size come before the rename, so a download that failed them never appears under the final
// name.
Task<> download(std::shared_ptr<State> s, QString name, QString url, QString target, int index, Progress onProgress)
{
    s->log.info(QStringLiteral("Downloading %1 …").arg(name));
    const QString part = target + QStringLiteral(".part");
    removeIfExists(part);
    Clock& clock = s->sources.clock ? *s->sources.clock : Clock::system();
    const std::string stalled = QStringLiteral("Download of %1 stalled: no data for %2 s")
                                    .arg(name)
                                    .arg(double(s->settings.stallTimeout.count()) / 1000.0)
                                    .toStdString();
    std::exception_ptr failure;
    try {
        std::unique_ptr<HttpDownload> get = s->sources.http->get(QUrl(url));
        // The limit applies to each wait by itself, here for the head and below for every chunk. A
        // slow download may thus take any total time as long as data keeps coming.
        const HttpResponseHead head = co_await withTimeout(get->head(), s->settings.stallTimeout, stalled, clock);
        if (head.status != 200) {
            throw Exception(QStringLiteral("HTTP %1 downloading %2").arg(head.status).arg(name));
        }
        // Only a count against the announced length shows a body cut short: Qt may end a
        // chunked body that the server broke off as cleanly as a whole one.
        const qint64 length = head.contentLength;
        // Without a length neither the truncation check nor the progress division below would
        // work, so such a response is refused before the file is opened.
        if (length <= 0) {
            throw Exception(QStringLiteral("Download of %1 announces no length").arg(name));
        }
        QFile out(part);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throw Exception(QStringLiteral("Cannot write %1: %2").arg(part, out.errorString()));
        }
        qint64 received = 0;
        for (;;) {
            const std::optional<QByteArray> chunk =
                co_await withTimeout(get->nextChunk(), s->settings.stallTimeout, stalled, clock);
            if (!chunk) {
                break;
            }
            if (out.write(*chunk) != chunk->size()) {
                throw Exception(QStringLiteral("Cannot write %1: %2").arg(part, out.errorString()));
            }
            received += chunk->size();
            if (onProgress) {
                report(onProgress, (double(received) / double(length)) / 4.0 + double(index - 1) / 4.0);
            }
        }
        get.reset();
        if (!out.flush()) {
            throw Exception(QStringLiteral("Cannot write %1: %2").arg(part, out.errorString()));
        }
        out.close();
        if (received != length) {
            throw Exception(
                QStringLiteral("Download of %1 truncated: got %2 / %3 bytes").arg(name).arg(received).arg(length));
        }
        // A complete body can still be the wrong thing, such as a short page sent with status 200.
        // For small-tokens.txt, expected at 800000 bytes, anything under 400000 or over 1600000 is
        // rejected.
        if (!SherpaModelService::isSizeAcceptable(s->settings.expectedModelSizes, name, received)) {
            throw Exception(
                QStringLiteral("Download of %1 produced %2 bytes, outside expected range").arg(name).arg(received));
        }
        removeIfExists(target);
        if (!QFile::rename(part, target)) {
            throw Exception(QStringLiteral("Cannot move %1 into place").arg(part));
        }
        s->log.info(QStringLiteral("%1 downloaded (%2 MB)").arg(name, megabytes(received)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    s->log.severe(QStringLiteral("Failed to download %1: %2").arg(name, describeException(failure)));
    // The file object was local to the try block, so it is closed by now; Windows does not delete
    // a file that is still open.
    removeIfExists(part);
    // Ends the whole preparation. Files finished earlier stay in place, and the next run finds
    // them by their size.
    std::rethrow_exception(failure);
}

// Gets one file by the cheapest way that works: the copy on disk, the bundled asset, then the
// download. The index runs from 1 to 4 and selects the quarter of the progress that this file
// fills; only a failed download or an exception from the progress callback gets out.
Task<> ensureFile(std::shared_ptr<State> s, QString name, QString url, QString folder, std::map<QString, qint64> table,
    int index, Progress onProgress, bool useAssets)
{
    const QString target = folder + QLatin1Char('/') + name;
    const QFileInfo info(target);
    if (info.exists()) {
        const qint64 length = info.size();
        if (SherpaModelService::isSizeAcceptable(s->settings.expectedModelSizes, name, length)) {
            s->log.fine(QStringLiteral("%1 already present (%2 bytes)").arg(name).arg(length));
            report(onProgress, index / 4.0);
            co_return;
        }
        s->log.warning(
            QStringLiteral("%1 on disk is %2 bytes, outside expected range; will redownload").arg(name).arg(length));
        QFile::remove(target);
    }
    // A leftover from a run that was cut off is thrown away, since downloads start from the first
    // byte and do not resume.
    removeIfExists(target + QStringLiteral(".part"));
    report(onProgress, (index - 1) / 4.0);
    bool done = false;
    if (useAssets) {
        done = co_await decompressFromAssets(s, name, target, table, index, onProgress);
    }
    if (!done) {
        co_await download(s, name, url, target, index, onProgress);
    }
    // Closes the quarter exactly, because the last share posted by the worker may have been
    // dropped.
    report(onProgress, index / 4.0);
}

// Runs inside the process-wide queue. The files are fetched one after another, and the first
// failure skips the rest, so a normal return means that all four are present with an acceptable
// size.
Task<> prepare(std::shared_ptr<State> s, Progress onProgress)
{
    const auto& variants = s->settings.whisperModelVariants;
    const bool known = variants.count(s->settings.configuredVariant) > 0;
    // An unknown configured name becomes base here, and variant() then reports base, not the
    // configured name.
    s->variant = known ? s->settings.configuredVariant : kBaseVariant;
    const WhisperModelVariant record = s->record(s->variant);

    const QString root = s->settings.supportDir + QStringLiteral("/sherpa_models");
    s->modelDir = root + QLatin1Char('/') + record.version;
    s->vadDir = root + QStringLiteral("/silero_vad");
    // Both folders must exist before ensureFile, which opens its .part files in them without
    // creating any folder.
    for (const auto& dir : {s->modelDir, s->vadDir}) {
        if (!QDir().mkpath(dir)) {
            throw Exception(QStringLiteral("Cannot create the folder %1").arg(dir));
        }
    }
    const auto table = s->assetSizes(record.useAssets);
    const QString files[] = {record.encoder, record.decoder, record.tokens};
    for (int i = 0; i < 3; ++i) {
        co_await ensureFile(s, files[i], record.baseUrl + QLatin1Char('/') + files[i], s->modelDir, table, i + 1, onProgress,
            record.useAssets);
    }
    // The fourth and last quarter. This file is downloaded whenever it is not on disk, as no asset
    // is tried for it. Adding a fifth file means changing the divisor 4 in the progress sums of
    // ensureFile, download and decompressFromAssets too.
    co_await ensureFile(s, kVadFile, s->settings.vadUrl, s->vadDir, table, 4, onProgress, false);
    s->log.info(QStringLiteral("All model files ready (variant=%1) in %2").arg(s->variant, s->modelDir));
}

} // namespace

SherpaModelService::SherpaModelService(SherpaModelSettings settings, SherpaModelSources sources)
    : _state(std::make_shared<State>())
{
    // record() relies on this entry as its fallback, so a table without it is refused at once and
    // not in the middle of a preparation.
    if (!settings.whisperModelVariants.count(kBaseVariant)) {
        throw Exception("The Whisper variant table needs a \"base\" entry");
    }
    if (!sources.http) {
        sources.http = std::make_shared<QtHttpDownloadClient>();
    }
    _state->settings = std::move(settings);
    _state->sources = std::move(sources);
}

// Waits its turn behind preparations already queued, also those of other service objects. The job
// captures the shared state and not this. Calling it again when the files are present costs only a
// look at their sizes.
Task<> SherpaModelService::ensureModels(ProgressCallback onProgress)
{
    // Built outside the co_await expression: g++ 12 destroys a non-trivial temporary of that
    // expression twice.
    std::function<Task<>()> job = [s = _state, onProgress] { return prepare(s, onProgress); };
    Task<> queued = preparations().run(std::move(job));
    co_await std::move(queued);
}

// Only builds the path and does not look at the disk. Await ensureModels first: before that the
// folders are empty, and "base-tokens.txt" would give "/base-tokens.txt".
QString SherpaModelService::pathFor(const QString& fileName) const
{
    if (fileName == kVadFile) {
        return _state->vadDir + QLatin1Char('/') + fileName;
    }
    return _state->modelDir + QLatin1Char('/') + fileName;
}

// Like the two getters below, this follows the variant that the last preparation chose, and gives
// the base names before the first one.
QString SherpaModelService::encoderFilename() const
{
    return _state->record(_state->variant).encoder;
}

QString SherpaModelService::decoderFilename() const
{
    return _state->record(_state->variant).decoder;
}

QString SherpaModelService::tokensFilename() const
{
    return _state->record(_state->variant).tokens;
}

QString SherpaModelService::variant() const
{
    return _state->variant;
}

// An empty file is refused even when its name has no expected size. With 500000 expected, 250000
// to 1000000 bytes pass, both ends included.
bool SherpaModelService::isSizeAcceptable(const std::map<QString, qint64>& expected, const QString& name, qint64 size)
{
    if (size <= 0) {
        return false;
    }
    const auto it = expected.find(name);
    if (it == expected.end()) {
        return true;
    }
    const double ratio = double(size) / double(it->second);
    return ratio >= 0.5 && ratio <= 2.0;
}

} // namespace lumro
