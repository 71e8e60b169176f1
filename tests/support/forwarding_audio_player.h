// An audio player that passes every call on to another, for tests that watch what a real
// player is told: told() hears each call that changes the player, as FakeAudioPlayer records
// it ("play url:http://x/a.ogg 0.5 0", "seek 1500", "setVolume 0.25", "pause", ...).
#pragma once

#include <memory>

#include "app/platform/audio_player.h"

namespace lumro::test {

class ForwardingAudioPlayer : public AudioPlayer {
public:
    explicit ForwardingAudioPlayer(std::shared_ptr<AudioPlayer> inner) : _inner(std::move(inner)) {}

    QString playerId() const override { return _inner->playerId(); }
    AudioPlayerState state() const override { return _inner->state(); }
    std::optional<AudioSource> source() const override { return _inner->source(); }
    Subscription onStateChanged(StateListener l) override { return _inner->onStateChanged(std::move(l)); }
    Task<> setReleaseMode(ReleaseMode m) override { return _inner->setReleaseMode(m); }
    Task<> setSource(AudioSource s) override { return _inner->setSource(std::move(s)); }
    Task<> play(AudioSource s, double v, Millis p) override
    {
        told(QStringLiteral("play %1:%2 %3 %4")
                 .arg(s.kind == AudioSource::Kind::url ? QStringLiteral("url") : QStringLiteral("asset"), s.location)
                 .arg(v)
                 .arg(p.count()));
        return _inner->play(std::move(s), v, p);
    }
    Task<> pause() override { return tellAnd(QStringLiteral("pause"), _inner->pause()); }
    Task<> resume() override { return tellAnd(QStringLiteral("resume"), _inner->resume()); }
    Task<> stop() override { return tellAnd(QStringLiteral("stop"), _inner->stop()); }
    Task<> seek(Millis p) override { return tellAnd(QStringLiteral("seek %1").arg(p.count()), _inner->seek(p)); }
    Task<> setVolume(double v) override
    {
        return tellAnd(QStringLiteral("setVolume %1").arg(v), _inner->setVolume(v));
    }
    Task<std::optional<Millis>> getCurrentPosition() override { return _inner->getCurrentPosition(); }
    Task<std::optional<Millis>> getDuration() override { return _inner->getDuration(); }
    Task<> dispose() override { return tellAnd(QStringLiteral("dispose"), _inner->dispose()); }

protected:
    virtual void told(const QString& call) { (void)call; }

private:
    // Told as the call is made.
    Task<> tellAnd(const QString& call, Task<> made)
    {
        told(call);
        return made;
    }

    std::shared_ptr<AudioPlayer> _inner;
};

} // namespace lumro::test
