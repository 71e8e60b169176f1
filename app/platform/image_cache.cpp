/*
 * Serves pictures from a folder whose file names are hashes of their addresses, fetching missing
 * ones with coroutines. A request tries the disk, then the map of running fetches, and only then
 * the network, where bytes go to a side file that is renamed at the end. Modification times double
 * as last-use times, which eviction sorts by. Because the cache can end while a coroutine waits,
 * file() and download() hold a guard and test it before touching members again.
 */
#include "app/platform/image_cache.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

namespace lumro {
namespace {

ImageCache* g_cache = nullptr;

const QString kPartSuffix = QStringLiteral(".part");

// Leaves out the side files, so eviction can't delete a download under way and sizeOnDisk()
// doesn't count it.
QFileInfoList pictures(const QString& folder)
{
    QFileInfoList out;
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        if (!info.fileName().endsWith(kPartSuffix)) {
            out << info;
        }
    }
    return out;
}

} // namespace

ImageCache::ImageCache(QString folder, qint64 maxBytes, std::shared_ptr<HttpDownloadClient> http, Clock& clock)
    : _folder(std::move(folder)), _maxBytes(maxBytes), _http(std::move(http)), _clock(clock)
{
    QDir().mkpath(_folder);
    for (const QFileInfo& info : QDir(_folder).entryInfoList({QStringLiteral("*") + kPartSuffix}, QDir::Files)) {
        QFile::remove(info.absoluteFilePath());
    }
}

ImageCache::~ImageCache()
{
    // The token ends first, so coroutines that resume later leave the members alone. Emptying the
    // map before failing its completers keeps a waiter that runs at once from disturbing the loop.
    _alive.end();
    auto waiting = std::exchange(_inFlight, {});
    for (auto& [address, completer] : waiting) {
        completer.failWith(Exception("The image cache was closed"));
    }
}

ImageCache& ImageCache::instance()
{
    if (!g_cache) {
        static ImageCache cache(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                + QStringLiteral("/lumro/images"),
            kDefaultMaxBytes, std::make_shared<QtHttpDownloadClient>());
        g_cache = &cache;
    }
    return *g_cache;
}

void ImageCache::setInstance(ImageCache* cache)
{
    g_cache = cache;
}

ImageCache* ImageCache::existing()
{
    return g_cache;
}

void ImageCache::dispose()
{
    _alive.end();
    for (const QString& part : std::exchange(_parts, {})) {
        QFile::remove(part);
    }
}

QString ImageCache::pathFor(const QString& address) const
{
    // The hex hash is a valid file name whatever the address contains. The exact text is hashed,
    // so two spellings of one URL are two entries.
    const QByteArray hash = QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Sha256).toHex();
    return _folder + QLatin1Char('/') + QString::fromLatin1(hash);
}

std::optional<QString> ImageCache::cachedFile(const QString& address)
{
    const QString path = pathFor(address);
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0) {
        return std::nullopt;
    }
    touch(path);
    return path;
}

Task<QString> ImageCache::file(QString address)
{
    if (std::optional<QString> cached = cachedFile(address)) {
        co_return *cached;
    }
    // Nothing waits between this lookup and the emplace below, so a second call can't slip in
    // between and start the same download.
    if (auto it = _inFlight.find(address); it != _inFlight.end()) {
        Completer<QString> shared = it->second;
        co_return co_await shared;
    }
    const QUrl url(address);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        throw Exception(QStringLiteral("Not a network address: ") + address);
    }
    Completer<QString> mine;
    _inFlight.emplace(address, mine);
    auto alive = _alive.guard();
    std::exception_ptr failure;
    QString path;
    try {
        path = co_await download(address, pathFor(address));
    } catch (...) {
        failure = std::current_exception();
    }
    // Erased before the result goes out, so a waiter that asks again at once doesn't join a
    // finished download.
    if (alive) {
        _inFlight.erase(address);
    }
    if (failure) {
        mine.fail(failure);
        std::rethrow_exception(failure);
    }
    mine.complete(path);
    co_return path;
}

Task<QString> ImageCache::download(QString address, QString target)
{
    auto alive = _alive.guard();
    // Local copies, since the cache may be destroyed during a wait and its members can't be read
    // then.
    std::shared_ptr<HttpDownloadClient> http = _http;
    Clock& clock = _clock;
    const qint64 maxBytes = _maxBytes;
    const QString part = target + kPartSuffix;
    const std::string stalled = QStringLiteral("Download of %1 stalled").arg(address).toStdString();
    std::exception_ptr failure;
    try {
        std::unique_ptr<HttpDownload> get = http->get(QUrl(address));
        // The limit applies to each wait, not to the whole transfer: a ten-minute download passes
        // as long as no single wait reaches 30 seconds.
        const HttpResponseHead head = co_await withTimeout(get->head(), kStallTimeout, stalled, clock);
        if (head.status != 200) {
            throw Exception(QStringLiteral("HTTP %1 for %2").arg(head.status).arg(address));
        }
        // An unannounced length is -1 and passes here; the running count in the loop then enforces
        // the bound.
        if (head.contentLength > maxBytes) {
            throw Exception(QStringLiteral("%1 is larger than the image cache").arg(address));
        }
        if (!alive) {
            throw Exception("The image cache was closed");
        }
        QFile out(part);
        _parts.insert(part);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throw Exception(QStringLiteral("Cannot write %1: %2").arg(part, out.errorString()));
        }
        qint64 received = 0;
        while (true) {
            // The loop uses locals only, so the guard need not be tested again until the body is
            // complete.
            const std::optional<QByteArray> chunk = co_await withTimeout(get->nextChunk(), kStallTimeout, stalled, clock);
            if (!chunk) {
                break;
            }
            received += chunk->size();
            if (received > maxBytes) {
                throw Exception(QStringLiteral("%1 is larger than the image cache").arg(address));
            }
            if (out.write(*chunk) != chunk->size()) {
                throw Exception(QStringLiteral("Cannot write %1: %2").arg(part, out.errorString()));
            }
        }
        get.reset();
        out.close();
        // With 1000 bytes announced and 600 received this fails. With no length announced, the end
        // of the body is taken as complete.
        if (head.contentLength >= 0 && received != head.contentLength) {
            throw Exception(QStringLiteral("Truncated download of %1: %2 of %3 bytes")
                                .arg(address)
                                .arg(received)
                                .arg(head.contentLength));
        }
        if (received == 0) {
            throw Exception(QStringLiteral("Empty download of %1").arg(address));
        }
        // Tested after the last wait: nothing below waits, so the members stay valid to the end.
        if (!alive) {
            throw Exception("The image cache was closed");
        }
        // QFile::rename() doesn't overwrite, so an older file of that name, such as an empty one
        // that cachedFile() ignored, has to go first.
        QFile::remove(target);
        if (!QFile::rename(part, target)) {
            throw Exception(QStringLiteral("Cannot move %1 into place").arg(part));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive) {
        _parts.erase(part);
    }
    // Leaving the try block has closed the file, so the partial one can be deleted here, whether
    // or not the cache still lives.
    if (failure) {
        QFile::remove(part);
        std::rethrow_exception(failure);
    }
    touch(target);
    evict(target);
    co_return target;
}

void ImageCache::touch(const QString& path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        file.setFileTime(_clock.now(), QFileDevice::FileModificationTime);
    }
}

void ImageCache::evict(const QString& keep)
{
    QFileInfoList entries = pictures(_folder);
    // Oldest use first. With a bound of 200 and sizes 90, 80 and 60 in this order, the total of
    // 230 drops to 140 after one removal and the loop stops.
    std::sort(entries.begin(), entries.end(),
        [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() < b.lastModified(); });
    qint64 total = 0;
    for (const QFileInfo& info : entries) {
        total += info.size();
    }
    for (const QFileInfo& info : entries) {
        if (total <= _maxBytes) {
            break;
        }
        // A file that can't be removed still counts towards the total, so the loop moves on to the
        // next one.
        if (info.absoluteFilePath() != QFileInfo(keep).absoluteFilePath() && QFile::remove(info.absoluteFilePath())) {
            total -= info.size();
        }
    }
}

qint64 ImageCache::sizeOnDisk() const
{
    qint64 total = 0;
    for (const QFileInfo& info : pictures(_folder)) {
        total += info.size();
    }
    return total;
}

} // namespace lumro
