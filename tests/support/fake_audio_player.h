// An in-memory audio playback plugin: records every call, lets a test hold or fail calls
// (a preparation that hangs), and emits state events the way the plugin does.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QStringList>

#include "app/platform/audio_player.h"
#include "app/platform/broadcast.h"
#include "tests/support/call_gate.h"

namespace lumro::test {

class FakeAudioPlayer final : public AudioPlayer {
public:
    explicit FakeAudioPlayer(QString playerId) : _playerId(std::move(playerId)) {}

    // Calls in order, e.g. "setReleaseMode loop", "setSource asset:a.ogg",
    // "play url:http://x/a.ogg 0.5 0", "pause", "seek 1500", "setVolume 0.25", "dispose".
    QStringList calls;
    // Method names: setReleaseMode, setSource, play, pause, resume, stop, seek, setVolume,
    // getCurrentPosition, getDuration, dispose.
    CallGate gate;
    // Told each call as it is recorded, before it passes the gate.
    std::function<void(const QString& call)> onCall;
    // When true, play/resume emit playing, pause paused, stop stopped, dispose disposed.
    bool autoStates = true;

    std::optional<Millis> position;
    // When set, what getCurrentPosition answers instead of position.
    std::function<std::optional<Millis>()> reportPosition;
    std::optional<Millis> duration;
    double volume = 1.0;
    ReleaseMode releaseMode = ReleaseMode::stop;
    bool disposed = false;

    // Sets the state now and delivers the event asynchronously, as the plugin does.
    void emitState(AudioPlayerState state)
    {
        _state = state;
        _events.send(state);
    }

    [[nodiscard]] QString playerId() const override { return _playerId; }
    [[nodiscard]] AudioPlayerState state() const override { return _state; }
    [[nodiscard]] std::optional<AudioSource> source() const override { return _source; }
    [[nodiscard]] Subscription onStateChanged(StateListener listener) override
    {
        return _events.subscribe(std::move(listener));
    }

    Task<> setReleaseMode(ReleaseMode mode) override
    {
        co_await enter(QStringLiteral("setReleaseMode"),
            mode == ReleaseMode::loop ? QStringLiteral("loop") : QStringLiteral("stop"));
        releaseMode = mode;
    }
    Task<> setSource(AudioSource source) override
    {
        co_await enter(QStringLiteral("setSource"), describe(source));
        _source = source;
    }
    Task<> play(AudioSource source, double volumeToPlay, Millis from) override
    {
        co_await enter(QStringLiteral("play"),
            describe(source) + QLatin1Char(' ') + QString::number(volumeToPlay) + QLatin1Char(' ')
                + QString::number(from.count()));
        _source = source;
        volume = volumeToPlay;
        position = from;
        autoEmit(AudioPlayerState::playing);
    }
    Task<> pause() override
    {
        co_await enter(QStringLiteral("pause"), {});
        autoEmit(AudioPlayerState::paused);
    }
    Task<> resume() override
    {
        co_await enter(QStringLiteral("resume"), {});
        autoEmit(AudioPlayerState::playing);
    }
    Task<> stop() override
    {
        co_await enter(QStringLiteral("stop"), {});
        position = Millis(0);
        autoEmit(AudioPlayerState::stopped);
    }
    Task<> seek(Millis to) override
    {
        co_await enter(QStringLiteral("seek"), QString::number(to.count()));
        position = to;
    }
    Task<> setVolume(double v) override
    {
        co_await enter(QStringLiteral("setVolume"), QString::number(v));
        volume = v;
    }
    Task<std::optional<Millis>> getCurrentPosition() override
    {
        co_await enter(QStringLiteral("getCurrentPosition"), {}, false);
        co_return reportPosition ? reportPosition() : position;
    }
    Task<std::optional<Millis>> getDuration() override
    {
        co_await enter(QStringLiteral("getDuration"), {}, false);
        co_return duration;
    }
    Task<> dispose() override
    {
        co_await enter(QStringLiteral("dispose"), {});
        disposed = true;
        autoEmit(AudioPlayerState::disposed);
    }

    static QString describe(const AudioSource& s)
    {
        return (s.kind == AudioSource::Kind::url ? QStringLiteral("url:") : QStringLiteral("asset:")) + s.location;
    }

private:
    // Queries are not recorded in calls (they would drown the interesting ones).
    Task<> enter(QString method, QString detail, bool record = true)
    {
        if (record) {
            calls.push_back(detail.isEmpty() ? method : method + QLatin1Char(' ') + detail);
            if (onCall) {
                onCall(calls.back());
            }
        }
        if (disposed && method != QStringLiteral("dispose")) {
            throw Exception("player " + _playerId.toStdString() + " is disposed");
        }
        co_await gate.pass(method);
    }
    void autoEmit(AudioPlayerState state)
    {
        if (autoStates) {
            emitState(state);
        }
    }

    QString _playerId;
    AudioPlayerState _state = AudioPlayerState::stopped;
    std::optional<AudioSource> _source;
    Broadcast<AudioPlayerState> _events;
};

// Creates FakeAudioPlayers and keeps them, in creation order, for the test to inspect.
class FakeAudioPlayerFactory final : public AudioPlayerFactory {
public:
    std::vector<std::shared_ptr<FakeAudioPlayer>> players;
    // Runs on each new player before it is handed out (e.g. to hold its preparation).
    std::function<void(FakeAudioPlayer&)> onCreate;

    [[nodiscard]] std::shared_ptr<AudioPlayer> create(QString playerId) override
    {
        auto player = std::make_shared<FakeAudioPlayer>(std::move(playerId));
        if (onCreate) {
            onCreate(*player);
        }
        players.push_back(player);
        return player;
    }

    [[nodiscard]] std::shared_ptr<FakeAudioPlayer> last() const { return players.empty() ? nullptr : players.back(); }
};

} // namespace lumro::test
