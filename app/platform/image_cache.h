// The app's one disk cache of pictures, keyed by address. A download lands under a ".part"
// name and takes its place only once complete (an announced length must be met), so a cut
// download never serves as a picture. The folder stays within its size bound: storing a
// picture removes the least recently used others.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QString>

#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/http_download.h"

namespace lumro {

class ImageCache {
public:
    static constexpr qint64 kDefaultMaxBytes = 200LL * 1024 * 1024;
    static constexpr Millis kStallTimeout{30000};

    // folder: created when missing; leftover ".part" files are removed. maxBytes bounds
    // the folder; a single picture larger than that is refused.
    ImageCache(QString folder, qint64 maxBytes, std::shared_ptr<HttpDownloadClient> http, Clock& clock = Clock::system());
    ~ImageCache();
    ImageCache(const ImageCache&) = delete;
    ImageCache& operator=(const ImageCache&) = delete;

    // The process-wide cache, "<cache folder>/lumro/images", unless setInstance() replaced it.
    static ImageCache& instance();
    // Replaces the process-wide cache (tests). The caller keeps ownership.
    static void setInstance(ImageCache* cache);
    // The process-wide cache when one was made (or set), else null.
    [[nodiscard]] static ImageCache* existing();

    // The program's end: the partly written files of the downloads under way go, and those
    // downloads store nothing any more.
    void dispose();

    // The cached file for address, marked as just used; nullopt when it is not cached.
    [[nodiscard]] std::optional<QString> cachedFile(const QString& address);
    // The local file for an http(s) address, downloaded first when it is not cached.
    // Concurrent calls for one address share one download. Fails (Exception) on a network
    // failure, a status other than 200, a stall of kStallTimeout, a body shorter than its
    // announced length, an empty body or a picture larger than the bound.
    Task<QString> file(QString address);

    // Bytes of complete pictures in the folder.
    [[nodiscard]] qint64 sizeOnDisk() const;
    [[nodiscard]] const QString& folder() const { return _folder; }

private:
    Task<QString> download(QString address, QString target);
    // Removes the least recently used pictures, never keep, until the bound holds.
    void evict(const QString& keep);
    void touch(const QString& path);
    [[nodiscard]] QString pathFor(const QString& address) const;

    QString _folder;
    qint64 _maxBytes;
    std::shared_ptr<HttpDownloadClient> _http;
    Clock& _clock;
    std::map<QString, Completer<QString>> _inFlight; // by address
    std::set<QString> _parts;                        // the ".part" files being written
    AliveToken _alive;
};

} // namespace lumro
