// Audio playback over Qt Multimedia: named players, each a QMediaPlayer with its own
// output, reporting its state changes as events. An http(s) source is fetched first through
// Qt's network stack into a file of the plugin's own, so it is verified against the system's
// authorities, or the certificate pinned for the backend's server when it comes from there
// (the media backend would read it with other ones). Fetched files go to a folder of the
// plugin's own under the user's cache folder and stay there while the plugin runs, so a song
// plays again without the network.
#include "plugins/audio_player_plugin.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <QAudioOutput>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMediaPlayer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include "common/event_channel.h"
#include "common/plugin_channels.h"
#include "common/tls_pin.h"
#include "engine/engine_client.h"

namespace lumro::plugins {
namespace {

using channels::MethodResult;
using Result = std::shared_ptr<MethodResult>;

struct SourceSpec {
    QUrl url;
    std::string key; // what identifies it ("url:..." or "asset:...")
};

// A folder of this process's own inside a parent folder, held by a lock file beside it
// ("NAME.lock") while it exists. Making one first removes the folders whose lock no running
// process holds: those of a program that was killed or crashed.
class DownloadFolder {
public:
    explicit DownloadFolder(const QString& parent)
    {
        if (!QDir().mkpath(parent)) {
            return;
        }
        removeAbandoned(parent);
        for (int attempt = 0; attempt < 8 && _path.isEmpty(); ++attempt) {
            const QString name = QString::number(QRandomGenerator::global()->generate64(), 36);
            auto lock = std::make_unique<QLockFile>(parent + QLatin1Char('/') + name + kLockSuffix);
            lock->setStaleLockTime(0);
            // Locked first, so that no other program starting now takes the new folder for an abandoned one.
            if (lock->tryLock(0) && QDir(parent).mkdir(name)) {
                _path = parent + QLatin1Char('/') + name;
                QFile::setPermissions(_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
                _lock = std::move(lock);
            }
        }
    }
    ~DownloadFolder()
    {
        if (!_path.isEmpty()) {
            QDir(_path).removeRecursively();
        }
    }
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;

    [[nodiscard]] const QString& path() const { return _path; }

private:
    static void removeAbandoned(const QString& parent)
    {
        const QDir dir(parent);
        for (const QFileInfo& entry : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QLockFile lock(entry.absoluteFilePath() + kLockSuffix);
            lock.setStaleLockTime(0); // a lock is stale only when its process has ended
            if (lock.tryLock(0)) {
                QDir(entry.absoluteFilePath()).removeRecursively();
            }
        }
        // Locks left without their folder.
        for (const QFileInfo& entry : dir.entryInfoList({QStringLiteral("*") + kLockSuffix}, QDir::Files)) {
            if (!dir.exists(entry.completeBaseName())) {
                QLockFile lock(entry.absoluteFilePath());
                lock.setStaleLockTime(0);
                (void)lock.tryLock(0);
            }
        }
    }

    static constexpr QLatin1StringView kLockSuffix{".lock"};

    std::unique_ptr<QLockFile> _lock;
    QString _path; // empty when no folder could be made
};

// Songs fetched over the network, kept as files in the plugin's folder while it runs: at
// most keptBytes of them (more only while players hold them), the one played longest ago
// removed first. A song is kept under its address as given: storage addresses are stable, and
// whatever in one grants access (a token in its query) is part of the key, so only a play of
// that same address gets the file; a new pinned certificate starts the keys afresh. One
// download per song at a time, shared by every player waiting for it; a failed or cut one is
// never kept.
class SongCache {
public:
    // A fetch's outcome: an error, or the kept file, already held for the one waiting.
    using Done = std::function<void(std::optional<std::string> error, const QString& file)>;

    SongCache(QNetworkAccessManager* network, AudioDownloads settings)
        : _network(network), _settings(std::move(settings))
    {
    }
    ~SongCache()
    {
        _waiters.clear();
        for (auto& [key, reply] : std::exchange(_downloads, {})) {
            reply->abort();
        }
    }
    SongCache(const SongCache&) = delete;
    SongCache& operator=(const SongCache&) = delete;

    // Makes the folder (once), removing those of programs that have ended.
    void open()
    {
        if (!_folder) {
            _folder = std::make_unique<DownloadFolder>(QString::fromStdString(_settings.folder));
        }
    }

    void setPin(TlsPin pin)
    {
        if (!(pin == _pin)) {
            _pin = std::move(pin);
            ++_trust;
        }
    }

    void release(const QString& file)
    {
        for (auto& [key, song] : _songs) {
            if (song.file == file) {
                --song.holders;
                break;
            }
        }
        evict();
    }

    // The kept file of url (marked as just played), else its download, or the one under way;
    // done is never called once the ticket is cancelled. Answers 0 when done was called at once.
    std::uint64_t fetch(const QUrl& url, Done done)
    {
        const std::string key = keyOf(url);
        if (const auto kept = _songs.find(key); kept != _songs.end()) {
            ++kept->second.holders;
            kept->second.lastPlay = ++_plays;
            done(std::nullopt, kept->second.file);
            return 0;
        }
        if (!_downloads.contains(key)) {
            if (std::optional<std::string> failure = start(url, key)) {
                done(std::move(failure), {});
                return 0;
            }
        }
        _waiters.emplace(++_tickets, Waiter{key, std::move(done)});
        return _tickets;
    }

    // Stops waiting; the download ends when nobody waits for it any more.
    void cancel(std::uint64_t ticket)
    {
        const auto it = _waiters.find(ticket);
        if (it == _waiters.end()) {
            return;
        }
        const std::string key = std::move(it->second.key);
        _waiters.erase(it);
        const auto download = _downloads.find(key);
        if (download != _downloads.end() && !isAwaited(key)) {
            QNetworkReply* reply = download->second;
            _downloads.erase(download);
            reply->abort();
        }
    }

private:
    struct Song {
        QString file;
        qint64 bytes = 0;
        std::uint64_t lastPlay = 0;
        int holders = 0;
    };
    struct Waiter {
        std::string key;
        Done done;
    };
    // A download under way: its file, the bytes stored so far, and why it was given up.
    struct Progress {
        QFile file;
        qint64 received = 0;
        std::string failure;
    };
    std::string keyOf(const QUrl& url) const
    {
        return std::to_string(_trust) + ' ' + url.toString(QUrl::FullyEncoded).toStdString();
    }

    bool isAwaited(const std::string& key) const
    {
        return std::ranges::any_of(_waiters, [&key](const auto& w) { return w.second.key == key; });
    }

    // Starts the download of url into a ".part" file; the reason when it cannot.
    std::optional<std::string> start(const QUrl& url, const std::string& key)
    {
        open();
        if (_folder->path().isEmpty()) {
            return "no folder to store a download in";
        }
        auto progress = std::make_shared<Progress>();
        progress->file.setFileName(QStringLiteral("%1/song-%2.part").arg(_folder->path()).arg(++_files));
        // Unbuffered, so that a full disk fails the write that meets it.
        if (!progress->file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            return "cannot store a download in " + _folder->path().toStdString();
        }
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setTransferTimeout(kFetchStallMs);
        _pin.apply(request);
        QNetworkReply* reply = _network->get(request);
        _downloads.emplace(key, reply);
        // Stores what has arrived; gives the download up (and ends the reply) when the file
        // would grow past the limit, by the announced length or the bytes, or a write falls short.
        auto store = [reply, progress, maxBytes = _settings.maxBytes] {
            if (!progress->failure.empty()) {
                return;
            }
            const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
            const QByteArray bytes = reply->readAll();
            progress->received += bytes.size();
            if ((announced.isValid() && announced.toLongLong() > maxBytes) || progress->received > maxBytes) {
                progress->failure = "larger than " + std::to_string(maxBytes) + " bytes";
            } else if (progress->file.write(bytes) != bytes.size()) {
                progress->failure = "cannot write " + progress->file.fileName().toStdString() + ": "
                    + progress->file.errorString().toStdString();
            }
            if (!progress->failure.empty() && reply->isRunning()) {
                reply->abort();
            }
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, store);
        QObject::connect(reply, &QNetworkReply::readyRead, reply, store);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, progress, store, key, url] {
            reply->deleteLater();
            store();
            progress->file.close();
            const auto it = _downloads.find(key);
            if (it == _downloads.end() || it->second != reply) { // nobody waits any more
                progress->file.remove();
                return;
            }
            _downloads.erase(it);
            finish(key, url, *reply, *progress);
        });
        return std::nullopt;
    }

    void finish(const std::string& key, const QUrl& url, QNetworkReply& reply, Progress& progress)
    {
        const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        std::string& failure = progress.failure;
        if (failure.empty() && reply.error() != QNetworkReply::NoError) {
            failure = reply.errorString().toStdString();
        } else if (failure.empty() && status != 200) {
            failure = "status " + std::to_string(status);
        } else if (failure.empty() && progress.received == 0) {
            failure = "nothing received";
        }
        const QString file = progress.file.fileName().chopped(5); // without ".part"
        if (failure.empty()) {
            QFile::remove(file);
            if (!progress.file.rename(file)) {
                failure = "cannot store the download";
            }
        }
        if (!failure.empty()) {
            progress.file.remove();
            tell(key, "cannot fetch " + url.toString().toStdString() + ": " + failure, {});
            return;
        }
        _songs[key] = Song{file, progress.received, ++_plays, 0};
        tell(key, std::nullopt, file);
        evict();
    }

    // Tells everyone waiting for key, one at a time (each may cancel another's ticket).
    void tell(const std::string& key, const std::optional<std::string>& error, const QString& file)
    {
        std::vector<std::uint64_t> tickets;
        for (const auto& [ticket, waiter] : _waiters) {
            if (waiter.key == key) {
                tickets.push_back(ticket);
            }
        }
        for (const std::uint64_t ticket : tickets) {
            const auto it = _waiters.find(ticket);
            if (it == _waiters.end()) {
                continue;
            }
            Done done = std::move(it->second.done);
            _waiters.erase(it);
            if (!error) {
                ++_songs[key].holders;
            }
            done(error, file);
        }
    }

    // Removes the songs played longest ago that no player holds until the rest fit the bound.
    void evict()
    {
        qint64 total = 0;
        for (const auto& [key, song] : _songs) {
            total += song.bytes;
        }
        while (total > _settings.keptBytes) {
            auto oldest = _songs.end();
            for (auto it = _songs.begin(); it != _songs.end(); ++it) {
                if (it->second.holders == 0 && (oldest == _songs.end() || it->second.lastPlay < oldest->second.lastPlay)) {
                    oldest = it;
                }
            }
            if (oldest == _songs.end()) {
                return;
            }
            QFile::remove(oldest->second.file);
            total -= oldest->second.bytes;
            _songs.erase(oldest);
        }
    }

    static constexpr int kFetchStallMs = 30000;

    QNetworkAccessManager* _network;
    AudioDownloads _settings;
    TlsPin _pin;
    int _trust = 0; // raised by every new pin
    std::unique_ptr<DownloadFolder> _folder;
    std::map<std::string, Song> _songs;
    std::map<std::string, QNetworkReply*> _downloads; // under way, by key
    std::map<std::uint64_t, Waiter> _waiters; // by ticket
    std::uint64_t _tickets = 0;
    std::uint64_t _plays = 0;
    int _files = 0;
};

class Player {
public:
    using StateSink = std::function<void(const std::string& state)>;
    using ErrorSink = std::function<void(const std::string& message)>;

    Player(std::string id, SongCache& songs, StateSink stateSink, ErrorSink errorSink)
        : _id(std::move(id)), _songs(songs), _emit(std::move(stateSink)), _emitError(std::move(errorSink))
    {
        _player.setAudioOutput(&_output);
        QObject::connect(&_player, &QMediaPlayer::playbackStateChanged, &_player,
            [this](QMediaPlayer::PlaybackState s) { onPlaybackState(s); });
        QObject::connect(&_player, &QMediaPlayer::mediaStatusChanged, &_player,
            [this](QMediaPlayer::MediaStatus s) { onMediaStatus(s); });
        QObject::connect(&_player, &QMediaPlayer::errorOccurred, &_player,
            [this](QMediaPlayer::Error, const QString& text) { onError(text); });
    }

    ~Player()
    {
        _player.disconnect();
        cancelFetch();
        failPending("player disposed");
        _player.setSource(QUrl());
        release();
    }

    void setLoop(bool loop) { _loop = loop; }

    // Sets the source (unless it is the current one) and answers once it is loaded.
    void prepare(const SourceSpec& source, std::function<void(std::optional<std::string> error)> done)
    {
        if (source.key == _sourceKey && isLoaded() && !_ended) {
            done(std::nullopt);
            return;
        }
        failPending("superseded by another source");
        cancelFetch();
        _pending = std::move(done);
        _sourceKey = source.key;
        _restarted = false;
        _completed = false;
        if (source.url.scheme() == QLatin1String("https") || source.url.scheme() == QLatin1String("http")) {
            fetch(source.url);
        } else {
            load(source.url);
            release();
        }
    }

    void play(double volume, qint64 positionMs)
    {
        _output.setVolume(static_cast<float>(std::clamp(volume, 0.0, 1.0)));
        _completed = false;
        _endsAtOnce = 0;
        _player.setPosition(std::max<qint64>(0, positionMs));
        _player.play();
    }
    void pause() { _player.pause(); }
    void resume()
    {
        if (_completed) {
            reload();
        }
        _player.play();
    }
    void stop()
    {
        _completed = false;
        _endsAtOnce = 0;
        _player.stop();
    }
    void seek(qint64 positionMs) { _player.setPosition(std::max<qint64>(0, positionMs)); }
    void setVolume(double v) { _output.setVolume(static_cast<float>(std::clamp(v, 0.0, 1.0))); }

    [[nodiscard]] Value position() const
    {
        return _sourceKey.empty() ? Value() : Value(static_cast<std::int64_t>(_player.position()));
    }
    [[nodiscard]] Value duration() const
    {
        return _player.duration() > 0 ? Value(static_cast<std::int64_t>(_player.duration())) : Value();
    }

private:
    void load(const QUrl& url)
    {
        _sourceUrl = url;
        if (_player.source() == url) {
            reload();
        } else {
            _ended = false;
            _player.setSource(url);
        }
        settlePending();
    }

    // Plays the song's kept file, fetched first when it is not kept. The old source stops at
    // once, as it would on a new source.
    void fetch(const QUrl& url)
    {
        _sourceUrl = QUrl();
        _ended = false;
        _player.setSource(QUrl());
        const QString previous = std::exchange(_heldFile, {});
        _fetch = _songs.fetch(url, [this](std::optional<std::string> error, const QString& file) {
            _fetch = 0;
            if (error) {
                failPending(*error);
                return;
            }
            _heldFile = file;
            load(QUrl::fromLocalFile(file));
        });
        if (!previous.isEmpty()) {
            _songs.release(previous);
        }
    }

    void cancelFetch()
    {
        if (const std::uint64_t ticket = std::exchange(_fetch, 0)) {
            _songs.cancel(ticket);
        }
    }

    // Lets go of the kept file the player played.
    void release()
    {
        if (!_heldFile.isEmpty()) {
            _songs.release(std::exchange(_heldFile, {}));
        }
    }

    // A fresh pipeline for the current source. Once a track has reached its end, Qt 6.4's
    // GStreamer backend does not play it again after a seek to the start: it reports the end
    // at once. Setting the same source again is ignored, so the source is cleared first.
    void reload()
    {
        _ended = false;
        _player.setSource(QUrl());
        _player.setSource(_sourceUrl);
    }

    bool isLoaded() const
    {
        const auto s = _player.mediaStatus();
        return s == QMediaPlayer::LoadedMedia || s == QMediaPlayer::BufferedMedia || s == QMediaPlayer::BufferingMedia
            || s == QMediaPlayer::EndOfMedia;
    }

    void settlePending()
    {
        if (!_pending) {
            return;
        }
        if (_player.mediaStatus() == QMediaPlayer::InvalidMedia) {
            failPending(_player.errorString().isEmpty() ? "invalid media" : _player.errorString().toStdString());
        } else if (isLoaded()) {
            std::exchange(_pending, {})(std::nullopt);
        }
    }

    void failPending(const std::string& message)
    {
        if (auto pending = std::exchange(_pending, {})) {
            pending(message);
        }
    }

    void onMediaStatus(QMediaPlayer::MediaStatus status)
    {
        settlePending();
        if (status == QMediaPlayer::EndOfMedia) {
            // Started over just after its end, a track now and then ends again at once (Qt
            // 6.4's GStreamer backend on a busy machine): an end reached within its first
            // moments is no end, and the track starts once more (a few times a turn at most).
            const qint64 length = _player.duration();
            if (_endsAtOnce < kEndsAtOnceTaken && length > 0 && _player.position() < std::min<qint64>(length / 2, 250)) {
                const int turn = ++_endsAtOnce;
                QTimer::singleShot(0, &_player, [this, url = _sourceUrl, turn] {
                    if (url == _sourceUrl && turn == _endsAtOnce && _player.mediaStatus() == QMediaPlayer::EndOfMedia) {
                        reload();
                        _player.play();
                    }
                });
                return;
            }
            _endsAtOnce = 0;
            _ended = true;
            _completed = true;
            _emit("completed");
            if (_loop) {
                // Started over on the next turn, outside the backend's own notification.
                QTimer::singleShot(0, &_player, [this] {
                    if (_loop && _completed) {
                        reload();
                        _player.play();
                    }
                });
            }
        }
    }

    void onPlaybackState(QMediaPlayer::PlaybackState state)
    {
        switch (state) {
        case QMediaPlayer::PlayingState:
            _completed = false;
            _emit("playing");
            break;
        case QMediaPlayer::PausedState:
            _emit("paused");
            break;
        case QMediaPlayer::StoppedState:
            // At the end of a track Qt reports the stop before the end of the media: decide
            // on the next turn, when both are known, so the end reads only as completed.
            QTimer::singleShot(0, &_player, [this, generation = ++_stopGeneration] {
                if (generation == _stopGeneration && _player.playbackState() == QMediaPlayer::StoppedState && !_completed
                    && _player.mediaStatus() != QMediaPlayer::EndOfMedia) {
                    _emit("stopped");
                }
            });
            break;
        }
    }

    void onError(const QString& text)
    {
        if (_pending) {
            failPending(text.toStdString());
            return;
        }
        // Qt 6.4's GStreamer backend now and then exposes a decoded stream before its format
        // is known, ignores it and ends the stream with an error just after the start: the
        // source is loaded afresh and played once more from where it was.
        if (!_restarted && !_sourceUrl.isEmpty() && _player.playbackState() != QMediaPlayer::PausedState) {
            _restarted = true;
            const qint64 at = _player.position();
            QTimer::singleShot(0, &_player, [this, url = _sourceUrl, at] {
                if (url != _sourceUrl) {
                    return;
                }
                reload();
                _player.setPosition(at);
                _player.play();
            });
            return;
        }
        // A stream that cannot go on has stopped: the app moves on from there.
        _emitError(text.toStdString());
        _emit("stopped");
    }

    static constexpr int kEndsAtOnceTaken = 3;

    std::string _id;
    SongCache& _songs;
    StateSink _emit;
    ErrorSink _emitError;
    QMediaPlayer _player;
    QAudioOutput _output;
    std::string _sourceKey;
    QUrl _sourceUrl;
    bool _restarted = false; // once per source, after a playback error
    bool _ended = false;     // the pipeline reached the end of the source
    bool _loop = false;
    bool _completed = false;
    int _endsAtOnce = 0; // ends of this turn that came at once and were not taken
    int _stopGeneration = 0;
    std::function<void(std::optional<std::string>)> _pending;
    std::uint64_t _fetch = 0; // the ticket of the song being fetched
    QString _heldFile;        // the kept song loaded
};

class AudioPlayerPlugin {
public:
    AudioPlayerPlugin(engine::PluginRegistrar registrar, AudioDownloads downloads)
        : _registrar(std::move(registrar)), _assets(QDir::cleanPath(QString::fromStdString(_registrar.assetsPath()))),
          _channel(_registrar.messenger(), plugin_channels::kAudioPlayer),
          _events(_registrar.messenger(), plugin_channels::kAudioPlayerEvents), _songs(&_network, std::move(downloads))
    {
        _events.setStreamHandler({[this](const Value&,
                                      std::shared_ptr<channels::EventSink> sink) -> std::optional<channels::StreamError> {
                                      _sink = std::move(sink);
                                      return std::nullopt;
                                  },
            [this](const Value&) { _sink.reset(); }});
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, Result result) {
            handle(call, std::move(result));
        });
    }

    ~AudioPlayerPlugin() { _players.clear(); }

private:
    void handle(const codec::MethodCall& call, Result result)
    {
        const Value& args = call.arguments;
        if (call.method == "pinCertificate") {
            pinCertificate(args, *result);
            return;
        }
        const auto id = args.is_object() ? value::asString(args.value("playerId", Value())) : std::nullopt;
        if (!id || id->empty()) {
            result->error("bad_args", "playerId must be a non-empty text");
            return;
        }
        const std::string& m = call.method;
        if (m == "create") {
            _players[*id] = makePlayer(*id);
            result->success();
            return;
        }
        auto it = _players.find(*id);
        if (it == _players.end()) {
            result->error("no_player", "no player named " + *id);
            return;
        }
        Player& player = *it->second;
        if (m == "setReleaseMode") {
            const auto mode = value::asString(args.value("mode", Value()));
            if (mode != "loop" && mode != "stop") {
                result->error("bad_args", "mode must be loop or stop");
                return;
            }
            player.setLoop(*mode == "loop");
            result->success();
        } else if (m == "setSource" || m == "play") {
            std::string problem;
            const auto source = sourceFrom(args.value("source", Value()), problem);
            if (!source) {
                result->error("bad_source", problem);
                return;
            }
            const bool andPlay = m == "play";
            const double volume = value::asDouble(args.value("volume", Value())).value_or(1.0);
            const qint64 position = value::asTruncated(args.value("positionMs", Value())).value_or(0);
            QPointer<QObject> guard = &_alive;
            const std::string name = *id;
            player.prepare(*source,
                [this, guard, name, andPlay, volume, position, result](std::optional<std::string> error) {
                    if (error) {
                        result->error("source_error", name + ": " + *error);
                        return;
                    }
                    if (!guard) {
                        return;
                    }
                    if (andPlay) {
                        if (auto p = _players.find(name); p != _players.end()) {
                            p->second->play(volume, position);
                        }
                    }
                    result->success();
                });
        } else if (m == "pause") {
            player.pause();
            result->success();
        } else if (m == "resume") {
            player.resume();
            result->success();
        } else if (m == "stop") {
            player.stop();
            result->success();
        } else if (m == "seek") {
            player.seek(value::asTruncated(args.value("positionMs", Value())).value_or(0));
            result->success();
        } else if (m == "setVolume") {
            player.setVolume(value::asDouble(args.value("volume", Value())).value_or(1.0));
            result->success();
        } else if (m == "getCurrentPosition") {
            result->success(player.position());
        } else if (m == "getDuration") {
            result->success(player.duration());
        } else if (m == "dispose") {
            _players.erase(it);
            emitState(*id, "disposed");
            result->success();
        } else {
            result->notImplemented();
        }
    }

    void pinCertificate(const Value& args, MethodResult& result)
    {
        const auto text = [&args](const char* key) {
            return args.is_object() ? value::asString(args.value(key, Value())).value_or("") : std::string();
        };
        const QUrl server(QString::fromStdString(text("serviceUrl")));
        const auto certificates = TlsPin::certificatesOf(QByteArray::fromStdString(text("certificate")));
        if (!server.isValid() || server.host().isEmpty() || !certificates) {
            result.error("bad_args", "pinCertificate needs a serviceUrl and PEM certificates");
            return;
        }
        _songs.setPin(TlsPin({server}, *certificates));
        result.success();
    }

    std::unique_ptr<Player> makePlayer(const std::string& id)
    {
        _songs.open();
        return std::make_unique<Player>(
            id, _songs, [this, id](const std::string& state) { emitState(id, state); },
            [this, id](const std::string& message) {
                if (_sink) {
                    _sink->error("player_error", id + ": " + message);
                }
            });
    }

    void emitState(const std::string& id, const std::string& state)
    {
        if (_sink) {
            _sink->success(Value::object({{"playerId", id}, {"state", state}}));
        }
    }

    // A URL as given, or an asset key inside the asset folder (never outside it).
    std::optional<SourceSpec> sourceFrom(const Value& v, std::string& problem) const
    {
        const auto kind = v.is_object() ? value::asString(v.value("kind", Value())) : std::nullopt;
        const auto location = v.is_object() ? value::asString(v.value("location", Value())) : std::nullopt;
        if (!kind || !location || location->empty()) {
            problem = "source needs a kind and a location";
            return std::nullopt;
        }
        const QString loc = QString::fromStdString(*location);
        if (*kind == "url") {
            const QUrl url(loc, QUrl::StrictMode);
            if (!url.isValid() || url.scheme().isEmpty()) {
                problem = "not a URL: " + *location;
                return std::nullopt;
            }
            return SourceSpec{url, "url:" + *location};
        }
        if (*kind == "asset") {
            const QString path = QDir::cleanPath(_assets + QLatin1Char('/') + loc);
            if (QDir::isAbsolutePath(loc) || !(path.startsWith(_assets + QLatin1Char('/')))) {
                problem = "asset outside the asset folder: " + *location;
                return std::nullopt;
            }
            if (!QFileInfo::exists(path)) {
                problem = "no such asset: " + *location;
                return std::nullopt;
            }
            return SourceSpec{QUrl::fromLocalFile(path), "asset:" + *location};
        }
        problem = "unknown source kind " + *kind;
        return std::nullopt;
    }

    engine::PluginRegistrar _registrar;
    QString _assets;
    channels::MethodChannel _channel;
    channels::EventChannel _events;
    std::shared_ptr<channels::EventSink> _sink;
    QNetworkAccessManager _network;
    SongCache _songs; // its folder made with the first player
    std::map<std::string, std::unique_ptr<Player>> _players;
    QObject _alive;
};

} // namespace
} // namespace lumro::plugins

void lumro::plugins::registerAudioPlayerPlugin(LumroPluginRegistrarRef registrar, AudioDownloads downloads)
{
    engine::PluginRegistrar r(registrar);
    r.addPlugin(std::make_unique<AudioPlayerPlugin>(r, std::move(downloads)));
}

void AudioPlayerPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::plugins::registerAudioPlayerPlugin(registrar,
        {(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/lumro/audio"))
                .toStdString()});
}
