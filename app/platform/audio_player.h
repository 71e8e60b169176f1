// App-side client of the audio playback plugin: named players with a URL or asset source,
// a release mode, transport, volume, position and duration, and a stream of state events.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "app/platform/subscription.h"

namespace lumro {

// The plugin's own player states (the app maps them to PlayerState).
enum class AudioPlayerState { stopped, playing, paused, completed, disposed };

// What happens when a track ends: start over (loop) or stop and report completed.
enum class ReleaseMode { loop, stop };

// A web address, or a path among the app's assets ("assets/music/x.ogg").
struct AudioSource {
    enum class Kind { url, asset };
    Kind kind = Kind::url;
    QString location;

    static AudioSource url(QString address) { return {Kind::url, std::move(address)}; }
    static AudioSource asset(QString path) { return {Kind::asset, std::move(path)}; }
    friend bool operator==(const AudioSource&, const AudioSource&) = default;
};

[[nodiscard]] QString audioPlayerStateName(AudioPlayerState state); // "playing"

// One named player of the plugin. Every operation fails (Exception) when the plugin
// reports an error; after dispose every operation fails.
class AudioPlayer {
public:
    using StateListener = std::function<void(AudioPlayerState)>;

    virtual ~AudioPlayer() = default;

    [[nodiscard]] virtual QString playerId() const = 0;
    // The last state the plugin reported (stopped before anything happened).
    [[nodiscard]] virtual AudioPlayerState state() const = 0;
    // The source last set or played, if any.
    [[nodiscard]] virtual std::optional<AudioSource> source() const = 0;
    // State events in the order the plugin sent them, delivered asynchronously.
    [[nodiscard]] virtual Subscription onStateChanged(StateListener listener) = 0;

    virtual Task<> setReleaseMode(ReleaseMode mode) = 0;
    // Sets the source and waits until it is prepared (duration known where the format says).
    virtual Task<> setSource(AudioSource source) = 0;
    // Plays source (set first when it differs from the current one) at volume, from position.
    virtual Task<> play(AudioSource source, double volume, Millis position) = 0;
    virtual Task<> pause() = 0;
    virtual Task<> resume() = 0;
    virtual Task<> stop() = 0;
    virtual Task<> seek(Millis position) = 0;
    // volume in 0..1 (values outside are clamped).
    virtual Task<> setVolume(double volume) = 0;
    [[nodiscard]] virtual Task<std::optional<Millis>> getCurrentPosition() = 0;
    [[nodiscard]] virtual Task<std::optional<Millis>> getDuration() = 0;
    // Releases the plugin's player; a last "disposed" state event follows.
    virtual Task<> dispose() = 0;
};

// Creates plugin players by name; a name already in use replaces that player.
class AudioPlayerFactory {
public:
    virtual ~AudioPlayerFactory() = default;
    [[nodiscard]] virtual std::shared_ptr<AudioPlayer> create(QString playerId) = 0;
};

// The plugin's player factory, installed once at start (tests construct their own users).
namespace audio {
void installPlayerFactory(AudioPlayerFactory* factory);
// Throws Exception when none is installed.
[[nodiscard]] AudioPlayerFactory& playerFactory();
} // namespace audio

} // namespace lumro
