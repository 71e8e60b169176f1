/*
 * Turns the app's audio, zstd and URL calls into method calls on the native plugins' channels and
 * converts the answers back to Qt and C++ types. An operation builds its arguments and starts the
 * call in a plain function, then hands the task to a small coroutine that checks or converts the
 * answer. Audio also flows the other way: one event subscription per factory or recorder routes
 * plugin events by player id or stream id. That routing state sits in a Shared object, which event
 * callbacks reach through weak pointers and which players and pending starts keep alive beyond the
 * factory or recorder.
 */
#include "app/platform/channel_clients.h"

#include "app/platform/backend_deployment.h"
#include "app/platform/logging.h"
#include "common/plugin_channels.h"

namespace lumro {

namespace pc = plugin_channels;

Value bytesValue(const QByteArray& bytes)
{
    return codec::bytesValue(codec::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
        static_cast<std::size_t>(bytes.size())));
}

// A value of another type and a zero-length byte array both come back empty, so a caller that must
// tell them apart tests the value first, as asBytes() does.
QByteArray toQByteArray(const Value& v)
{
    const codec::Bytes* b = codec::asBytes(v);
    return b ? QByteArray(reinterpret_cast<const char*>(b->data()), static_cast<qsizetype>(b->size())) : QByteArray();
}

namespace {

std::optional<Millis> optionalMillis(const Value& v)
{
    if (v.is_number_integer()) {
        return Millis(v.get<std::int64_t>());
    }
    return std::nullopt;
}

Value sourceValue(const AudioSource& s)
{
    return Value::object({{"kind", s.kind == AudioSource::Kind::url ? "url" : "asset"},
        {"location", s.location.toStdString()}});
}

// Inverts audioPlayerStateName() by trying the states listed here. A state missing from the list
// is treated as unknown, and the listener in create() drops its events.
std::optional<AudioPlayerState> parseState(const std::string& name)
{
    for (auto s : {AudioPlayerState::stopped, AudioPlayerState::playing, AudioPlayerState::paused,
             AudioPlayerState::completed, AudioPlayerState::disposed}) {
        if (audioPlayerStateName(s).toStdString() == name) {
            return s;
        }
    }
    return std::nullopt;
}

class ChannelAudioPlayer;

} // namespace

// Held by the factory and by each of its players, so a player can still send calls after the
// factory is gone. Member order matters: kept comes first because messenger and events are built
// from it, and it is destroyed last.
struct ChannelAudioPlayerFactory::Shared {
    explicit Shared(std::shared_ptr<channels::BinaryMessenger> m)
        : kept(std::move(m)), messenger(kept.get()), events(*kept, pc::kAudioPlayerEvents)
    {
    }
    std::shared_ptr<channels::BinaryMessenger> kept;
    channels::BinaryMessenger* messenger;
    channels::EventStreamListener events;
    // Weak, so the map does not keep a dropped player alive. There is one entry per id, for the
    // newest player.
    std::map<QString, std::weak_ptr<ChannelAudioPlayer>> players;
    Logger logger{QStringLiteral("AudioPlayer")};
};

namespace {

// Has to be owned by a shared_ptr, because call() uses shared_from_this().
class ChannelAudioPlayer final : public AudioPlayer, public std::enable_shared_from_this<ChannelAudioPlayer> {
public:
    ChannelAudioPlayer(std::shared_ptr<ChannelAudioPlayerFactory::Shared> shared, QString id)
        : _shared(std::move(shared)), _id(std::move(id))
    {
    }
    ~ChannelAudioPlayer() override
    {
        // A newer player under the same name owns the plugin's player now: leave it alone.
        auto it = _shared->players.find(_id);
        // This object's own weak pointer has already expired here, so an entry that is still live
        // belongs to a newer player with the same id.
        const bool replaced = it != _shared->players.end() && !it->second.expired();
        if (!replaced && it != _shared->players.end()) {
            _shared->players.erase(it);
        }
        // Skipped after dispose(), which has sent the call already. It goes straight to the
        // channel because shared_from_this(), and so call(), cannot be used in a destructor.
        if (!_disposed && !replaced) {
            // Nobody waits any more: release the plugin's player anyway.
            channels::MethodChannel(*_shared->messenger, pc::kAudioPlayer)
                .invokeMethod("dispose", Value::object({{"playerId", _id.toStdString()}}));
        }
    }

    QString playerId() const override { return _id; }
    AudioPlayerState state() const override { return _state; }
    std::optional<AudioSource> source() const override { return _source; }
    Subscription onStateChanged(StateListener listener) override { return _listeners->add(std::move(listener)); }

    // The state is stored before the listeners run, so one that reads state() sees the new value.
    void deliver(AudioPlayerState s)
    {
        _state = s;
        _listeners->notify(s);
    }

    // The operations are plain functions over call(): g++ 12 miscompiles string literals
    // inside a co_await expression.
    Task<> setReleaseMode(ReleaseMode mode) override
    {
        return done(call("setReleaseMode",
            Value::object({{"mode", std::string(mode == ReleaseMode::loop ? "loop" : "stop")}})));
    }
    Task<> setSource(AudioSource source) override
    {
        // The request is built from source while sourceSet() gets its own copy; source() changes
        // only once the plugin has answered.
        return sourceSet(shared_from_this(), source, call("setSource", Value::object({{"source", sourceValue(source)}})));
    }
    Task<> play(AudioSource source, double volume, Millis position) override
    {
        return sourceSet(shared_from_this(), source,
            call("play",
                Value::object({{"source", sourceValue(source)}, {"volume", volume}, {"positionMs", position.count()}})));
    }
    Task<> pause() override { return done(call("pause", Value::object())); }
    Task<> resume() override { return done(call("resume", Value::object())); }
    Task<> stop() override { return done(call("stop", Value::object())); }
    Task<> seek(Millis position) override { return done(call("seek", Value::object({{"positionMs", position.count()}}))); }
    Task<> setVolume(double volume) override { return done(call("setVolume", Value::object({{"volume", volume}}))); }
    Task<std::optional<Millis>> getCurrentPosition() override { return millis(call("getCurrentPosition", Value::object())); }
    Task<std::optional<Millis>> getDuration() override { return millis(call("getDuration", Value::object())); }
    Task<> dispose() override
    {
        // Set before the call goes out, so the destructor sends no second dispose even if this one
        // fails.
        _disposed = true;
        return done(call("dispose", Value::object()));
    }

private:
    // Not a coroutine: the call starts here, and the answer's task keeps the player alive.
    Task<Value> call(const char* method, Value args)
    {
        // The operations all pass an object, so the id that routes the call can be added in this
        // one place.
        args["playerId"] = _id.toStdString();
        return keepAlive(shared_from_this(), callMethod(_shared->messenger, pc::kAudioPlayer, method, std::move(args)));
    }
    // Static, with self as a parameter: the coroutine frame holds that reference until the answer
    // is in. A caller may therefore drop the player right after starting an operation without the
    // destructor running in the middle of it.
    static Task<Value> keepAlive(std::shared_ptr<ChannelAudioPlayer> self, Task<Value> call)
    {
        (void)self;
        co_return co_await call;
    }
    // Drops the answer's value, but a failed call still throws to whoever awaits the task.
    static Task<> done(Task<Value> call) { co_await call; }
    static Task<std::optional<Millis>> millis(Task<Value> call) { co_return optionalMillis(co_await call); }
    static Task<> sourceSet(std::shared_ptr<ChannelAudioPlayer> self, AudioSource source, Task<Value> call)
    {
        // If the call fails this throws, and source() keeps its previous value.
        co_await call;
        self->_source = std::move(source);
    }

    std::shared_ptr<ChannelAudioPlayerFactory::Shared> _shared;
    QString _id;
    AudioPlayerState _state = AudioPlayerState::stopped;
    std::optional<AudioSource> _source;
    bool _disposed = false;
    std::shared_ptr<detail::ListenerList<AudioPlayerState>> _listeners =
        std::make_shared<detail::ListenerList<AudioPlayerState>>();
};

} // namespace

ChannelAudioPlayerFactory::ChannelAudioPlayerFactory(std::shared_ptr<channels::BinaryMessenger> messenger)
    : _shared(std::make_shared<Shared>(std::move(messenger)))
{
    // Before any player: songs from the backend's storage verify against its pinned certificate.
    if (const BackendDeployment& backend = backendDeployment(); !backend.pin().isEmpty()) {
        // Sent only when there is a pin; a constructor cannot await, so the answer is not looked
        // at.
        channels::MethodChannel(*_shared->messenger, pc::kAudioPlayer)
            .invokeMethod("pinCertificate",
                Value::object({{"serviceUrl", backend.serviceUrl.toStdString()},
                    {"certificate", backend.certificate.toStdString()}}));
    }
}

ChannelAudioPlayerFactory::~ChannelAudioPlayerFactory()
{
    // Players may keep Shared alive after this, so the subscription is ended here and not left to
    // its destruction.
    _shared->events.cancel();
}

std::shared_ptr<AudioPlayer> ChannelAudioPlayerFactory::create(QString playerId)
{
    // The first player starts the subscription, and later ones reuse it.
    if (!_shared->events.isListening()) {
        // Shared owns the subscription and with it these callbacks; a strong capture would be a
        // cycle that never gets freed.
        std::weak_ptr<Shared> weak = _shared;
        _shared->events.listen(nullptr,
            {[weak](const Value& event) {
                 auto shared = weak.lock();
                 if (!shared || !event.is_object()) {
                     return;
                 }
                 const auto id = value::asString(event.value("playerId", Value()));
                 const auto state = value::asString(event.value("state", Value()));
                 if (!id || !state) {
                     return;
                 }
                 // An event with playerId "a" and state "playing" looks up "a" and delivers
                 // AudioPlayerState::playing. An unknown id or state name is ignored.
                 auto it = shared->players.find(QString::fromStdString(*id));
                 const auto parsed = parseState(*state);
                 if (it == shared->players.end() || !parsed) {
                     return;
                 }
                 // The locked pointer keeps the player alive while its listeners run, even if one
                 // of them drops the last other reference.
                 if (auto player = it->second.lock()) {
                     player->deliver(*parsed);
                 }
             },
                [weak](const std::string& code, const std::string& message) {
                    // An error names no player, so it is only logged and the players' states stay
                    // as they were.
                    if (auto shared = weak.lock()) {
                        shared->logger.warning(QString::fromStdString("[" + code + "] " + message));
                    }
                },
                {}});
    }
    auto player = std::make_shared<ChannelAudioPlayer>(_shared, playerId);
    // Registered before the create call, so an event that follows it finds the player. Reusing an
    // id replaces the entry, and the older player object gets no more events.
    _shared->players[playerId] = player;
    channels::MethodChannel(*_shared->messenger, pc::kAudioPlayer)
        .invokeMethod("create", Value::object({{"playerId", playerId.toStdString()}}));
    return player;
}

// Kept alive by the recorder and by starts still waiting for their answer. As in the player
// factory, kept must be declared before the members built from it.
struct ChannelAudioRecorder::Shared {
    explicit Shared(std::shared_ptr<channels::BinaryMessenger> m)
        : kept(std::move(m)), messenger(kept.get()), chunks(*kept, pc::kAudioRecorderChunks)
    {
    }
    std::shared_ptr<channels::BinaryMessenger> kept;
    channels::BinaryMessenger* messenger;
    channels::EventStreamListener chunks;
    // Ids count up from 1 and are not reused, so a late event of a finished stream cannot reach a
    // newer one.
    std::int64_t nextStreamId = 1;
    // Strong, so a stream goes on receiving until a done event, an error or a failed start removes
    // it, whether or not the caller still holds it.
    std::map<std::int64_t, std::shared_ptr<PushedChunkStream>> streams;
};

ChannelAudioRecorder::ChannelAudioRecorder(std::shared_ptr<channels::BinaryMessenger> messenger)
    : _shared(std::make_shared<Shared>(std::move(messenger)))
{
}

ChannelAudioRecorder::~ChannelAudioRecorder()
{
    // A pending start can hold Shared longer than the recorder lives, so listening is stopped
    // explicitly.
    _shared->chunks.cancel();
}

namespace {

// An answer that is not an array gives an empty list, and a device without an id or label gets an
// empty string there. A failed call throws instead of looking like "no devices".
Task<std::vector<InputDevice>> devicesOf(Task<Value> call)
{
    const Value list = co_await call;
    std::vector<InputDevice> devices;
    if (list.is_array()) {
        for (const auto& d : list) {
            devices.push_back({QString::fromStdString(value::asString(d.value("id", Value())).value_or("")),
                QString::fromStdString(value::asString(d.value("label", Value())).value_or(""))});
        }
    }
    co_return devices;
}

Task<> finished(Task<Value> call)
{
    co_await call;
}

} // namespace

Task<std::vector<InputDevice>> ChannelAudioRecorder::listInputDevices()
{
    return devicesOf(callMethod(_shared->messenger, pc::kAudioRecorder, "listInputDevices"));
}

namespace {

void listenForChunks(const std::shared_ptr<ChannelAudioRecorder::Shared>& shared);

Value recordArgs(std::int64_t id, const RecordConfig& config)
{
    // Without a chosen device, deviceId is sent as null and not left out. The encoding is the same
    // for every recording; the config has no say in it.
    return Value::object({{"streamId", id}, {"deviceId", config.deviceId ? Value(config.deviceId->toStdString()) : Value()},
        {"sampleRate", config.sampleRate}, {"numChannels", config.numChannels}, {"encoding", "pcm16bits"},
        {"bitRate", config.bitRate}, {"autoGain", config.autoGain}, {"echoCancel", config.echoCancel},
        {"noiseSuppress", config.noiseSuppress}});
}

Task<std::shared_ptr<AudioChunkStream>> startedStream(std::shared_ptr<ChannelAudioRecorder::Shared> shared, std::int64_t id,
    std::shared_ptr<PushedChunkStream> stream, Task<Value> start)
{
    try {
        co_await start;
    } catch (...) {
        // The caller never receives this stream, so its entry would otherwise stay in the map; the
        // original error is then passed on.
        shared->streams.erase(id);
        throw;
    }
    co_return std::shared_ptr<AudioChunkStream>(stream);
}

} // namespace

// The operations here are plain functions in front of coroutines: g++ 12 miscompiles
// string literals in braced initialisers inside coroutine bodies.
Task<std::shared_ptr<AudioChunkStream>> ChannelAudioRecorder::startStream(RecordConfig config)
{
    // Listening has to begin before the start call, or the first chunks could arrive with nobody
    // subscribed.
    listenForChunks(_shared);
    const std::int64_t id = _shared->nextStreamId++;
    auto stream = std::make_shared<PushedChunkStream>();
    _shared->streams[id] = stream; // chunks may come right after the start's answer
    return startedStream(_shared, id, stream,
        callMethod(_shared->messenger, pc::kAudioRecorder, "start", recordArgs(id, config)));
}

namespace {

void listenForChunks(const std::shared_ptr<ChannelAudioRecorder::Shared>& shared)
{
    if (shared->chunks.isListening()) {
        return;
    }
    std::weak_ptr<ChannelAudioRecorder::Shared> weak = shared;
    // Finds the stream an event belongs to, or null when the recorder's state is gone, the id is
    // not an integer or the stream has been removed. Returning a shared_ptr keeps the stream alive
    // while the event is handled.
    auto streamOf = [weak](const Value& id) -> std::shared_ptr<PushedChunkStream> {
        auto s = weak.lock();
        if (!s || !id.is_number_integer()) {
            return nullptr;
        }
        auto it = s->streams.find(id.get<std::int64_t>());
        return it == s->streams.end() ? nullptr : it->second;
    };
    shared->chunks.listen(nullptr,
        {[weak, streamOf](const Value& event) {
             if (!event.is_object()) {
                 return;
             }
             auto stream = streamOf(event.value("streamId", Value()));
             if (!stream) {
                 return;
             }
             // An event with a chunk is handled as data, and its done flag is not looked at.
             // Without a chunk, a missing done counts as false and the event has no effect.
             if (auto it = event.find("chunk"); it != event.end()) {
                 stream->pushChunk(toQByteArray(*it));
             } else if (event.value("done", false)) {
                 stream->pushDone();
                 if (auto s = weak.lock()) {
                     // streamOf() has already shown that streamId is present and an integer, so
                     // this read cannot fail.
                     s->streams.erase(event["streamId"].get<std::int64_t>());
                 }
             }
         },
            [weak](const std::string&, const std::string& message) {
                // One stream runs at a time: the error is that stream's.
                if (auto s = weak.lock()) {
                    for (auto& [id, stream] : s->streams) {
                        stream->pushError(QString::fromStdString(message));
                    }
                    // The failed streams are finished: later events with their ids find no entry
                    // and are ignored.
                    s->streams.clear();
                }
            },
            {}});
}

} // namespace

// Leaves the stream registered: chunks that still arrive are delivered until the plugin's done
// event removes it.
Task<> ChannelAudioRecorder::stop()
{
    return finished(callMethod(_shared->messenger, pc::kAudioRecorder, "stop"));
}

namespace {

Value dataArgs(const QByteArray& bytes)
{
    return Value::object({{"data", bytesValue(bytes)}});
}

Value urlArgs(const QString& url)
{
    return Value::object({{"url", url.toStdString()}});
}

// A size that is not an integer, such as null, means the size is not known; a failed call still
// throws.
Task<std::optional<qint64>> asSize(Task<Value> call)
{
    const Value size = co_await call;
    co_return size.is_number_integer() ? std::optional<qint64>(size.get<qint64>()) : std::nullopt;
}

Task<QByteArray> asBytes(Task<Value> call)
{
    const Value out = co_await call;
    // Checked here because toQByteArray() would turn a wrong answer into an empty array, which
    // looks just like data that decompresses to nothing.
    if (!out.is_binary()) {
        throw Exception(std::string("zstd: the plugin answered without data"));
    }
    co_return toQByteArray(out);
}

// Only a boolean true counts as yes; null, numbers and strings all give false, while a failed call
// throws.
Task<bool> asBool(Task<Value> call)
{
    const Value ok = co_await call;
    co_return ok.is_boolean() && ok.get<bool>();
}

} // namespace

Task<std::optional<qint64>> ChannelZstdClient::getDecompressedSize(QByteArray compressed)
{
    return asSize(callMethod(_messenger.get(), pc::kZstd, "getDecompressedSize", dataArgs(compressed)));
}

Task<QByteArray> ChannelZstdClient::decompress(QByteArray compressed)
{
    return asBytes(callMethod(_messenger.get(), pc::kZstd, "decompress", dataArgs(compressed)));
}

Task<bool> ChannelUrlLauncher::canLaunch(QString url)
{
    return asBool(callMethod(_messenger.get(), pc::kUrlLauncher, "canLaunch", urlArgs(url)));
}

Task<bool> ChannelUrlLauncher::launch(QString url)
{
    return asBool(callMethod(_messenger.get(), pc::kUrlLauncher, "launch", urlArgs(url)));
}

} // namespace lumro
