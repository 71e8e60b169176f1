// The engine's one way of starting a music track: suppresses duplicate starts, tells
// superseded starts from the current one, reports the song to the screens and triggers the
// room playlist sync when asked.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "app/models/song.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "app/platform/logging.h"
#include "app/providers/audio_coordination_provider.h"
#include "common/value.h"

namespace lumro {

struct PlaySongOptions {
    std::optional<qint64> roomPlaybackPosition = std::nullopt; // milliseconds, for the room sync
    bool syncRoomAfterPlay = false;
    // Starts the song from its beginning even while the channel plays it: a new start, never
    // a duplicate.
    bool restart = false;
    // Starts the song from its beginning even while the channel plays it (a skip on a one-song
    // playlist), unless it is a duplicate of a start moments ago.
    bool fromBeginning = false;
};

class PlaybackCoordinator {
public:
    // A second start of the same path less than this after the last (on the monotonic clock,
    // in microseconds: 2 s and not one microsecond more) is skipped.
    static constexpr Micros kDuplicateStartWindow{2'000'001};

    using CurrentAmbiancePath = std::function<std::optional<QString>()>;
    using ResetOutput = std::function<bool()>;
    using SendToScreens = std::function<void(const Value&)>;
    using SyncRoom = std::function<Task<>(qint64 playbackPositionMs)>;

    PlaybackCoordinator(AudioCoordinationProvider& audio, CurrentAmbiancePath currentAmbiancePath, ResetOutput resetOutput,
        SendToScreens sendToScreens, SyncRoom syncRoom, Clock& clock = Clock::system());
    ~PlaybackCoordinator();
    PlaybackCoordinator(const PlaybackCoordinator&) = delete;
    PlaybackCoordinator& operator=(const PlaybackCoordinator&) = delete;

    Task<AudioPlaybackResult> playSong(Song song, bool emitBeforePlay, bool fadeOut, PlaySongOptions options = {});
    // After the channels were made anew nothing plays: the next start is no duplicate.
    void forgetLastStart();

    // {"song", "songPath", "ambiancePath", "isStreamFriendly"} to the screens.
    void emitSongMetadata(const Song& song, std::optional<QString> ambiancePath = std::nullopt);
    // The song message itself; the flag is the song's own unless a refusal reports false.
    [[nodiscard]] static Value songMessage(const Song& song, const std::optional<QString>& ambiancePath,
        bool isStreamFriendly);

private:
    AudioCoordinationProvider& _audio;
    CurrentAmbiancePath _currentAmbiancePath;
    ResetOutput _resetOutput;
    SendToScreens _sendToScreens;
    SyncRoom _syncRoom;
    Clock& _clock;
    Logger _log{QStringLiteral("PlaybackCoordinator")};
    int _playGeneration = 0;
    std::optional<QString> _lastStartedPath;
    std::optional<Micros> _lastStartedAt; // monotonic
    AliveToken _alive;
};

} // namespace lumro
