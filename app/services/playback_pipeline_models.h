// The records of the playback pipeline: an intent says what someone asked for, the session
// state is the resolver's view of playlists and transport, and a resolution carries the
// decision with the action for the audio channels.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <QDateTime>
#include <QString>

#include "app/models/audio_playback_result.h"
#include "app/platform/clock.h"
#include "common/value.h"

namespace lumro {

enum class PlaybackIntentType {
    play,
    playAmbiance,
    pause,
    resume,
    stop,
    skipNext,
    skipPrevious,
    trackCompleted,
    loadRecoveryAdvance,
    setPlaylist,
    setStreamFriendlyFilter,
    applyRoomSnapshot,
    seekToRoomPosition
};
enum class PlaybackIntentSource { user, autoplay, roomSnapshot, recovery, system, llm };
enum class PlaybackSessionMode { solo, room };
enum class PlaybackDirection { forward, backward };
enum class PlaybackResolutionStatus { accepted, rejected, noop };
enum class PlaybackCommitTarget { none, local, room };
enum class PlaybackAudioActionType { none, play, pause, resume, stop, seek };

// Names of the enumeration values, in order, and the enumeration's own name.
template <class E>
struct EnumNames;

#define LUMRO_ENUM_NAMES(E, ...)                                                                                            \
    template <>                                                                                                             \
    struct EnumNames<E> {                                                                                                   \
        static constexpr std::string_view type = #E;                                                                        \
        static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__});                                       \
    };

LUMRO_ENUM_NAMES(PlaybackIntentType, "play", "playAmbiance", "pause", "resume", "stop", "skipNext", "skipPrevious",
    "trackCompleted", "loadRecoveryAdvance", "setPlaylist", "setStreamFriendlyFilter", "applyRoomSnapshot",
    "seekToRoomPosition")
LUMRO_ENUM_NAMES(PlaybackIntentSource, "user", "autoplay", "roomSnapshot", "recovery", "system", "llm")
LUMRO_ENUM_NAMES(PlaybackSessionMode, "solo", "room")
LUMRO_ENUM_NAMES(PlaybackDirection, "forward", "backward")
LUMRO_ENUM_NAMES(PlaybackResolutionStatus, "accepted", "rejected", "noop")
LUMRO_ENUM_NAMES(PlaybackCommitTarget, "none", "local", "room")
LUMRO_ENUM_NAMES(PlaybackAudioActionType, "none", "play", "pause", "resume", "stop", "seek")
// A log line of one key: {"key": fields} as compact JSON.
[[nodiscard]] QString logFieldsText(const char* key, Value fields);

LUMRO_ENUM_NAMES(AudioPlaybackResult, "played", "skipped", "timedOut", "failed", "superseded")
#undef LUMRO_ENUM_NAMES

// The bare value name ("applyRoomSnapshot"), as maps carry it.
template <class E>
[[nodiscard]] QString enumName(E value)
{
    const auto name = EnumNames<E>::names[static_cast<std::size_t>(value)];
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

// "PlaybackIntentType.applyRoomSnapshot", as log lines write it.
template <class E>
[[nodiscard]] QString enumToString(E value)
{
    const auto type = EnumNames<E>::type;
    return QString::fromLatin1(type.data(), static_cast<qsizetype>(type.size())) + QLatin1Char('.') + enumName(value);
}

template <class E>
[[nodiscard]] std::optional<E> enumFromName(std::string_view name)
{
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// Metadata keys senders put on intents.
namespace playback_metadata {
inline constexpr const char* kSnapshotKind = "snapshotKind";
inline constexpr const char* kKeepImage = "keepImage";
inline constexpr const char* kSyncRoomAfterPlaylist = "syncRoomAfterPlaylist";
inline constexpr const char* kEmitBeforePlay = "emitBeforePlay";
inline constexpr const char* kSyncRoomAfterPlay = "syncRoomAfterPlay";
inline constexpr const char* kIsPaused = "isPaused";
} // namespace playback_metadata

// A request for a playback change. Built with designated initialisers:
//   PlaybackIntent{.type = ..., .source = ..., .sessionMode = ..., .hasAuthority = ..., .reason = ...}
struct PlaybackIntent {
    PlaybackIntentType type = PlaybackIntentType::play;
    PlaybackIntentSource source = PlaybackIntentSource::system;
    PlaybackSessionMode sessionMode = PlaybackSessionMode::solo;
    bool hasAuthority = false;
    QString reason = {};
    std::optional<PlaybackDirection> direction = std::nullopt;
    QDateTime requestedAt = QDateTime::currentDateTime(); // local time
    std::optional<Millis> playbackPosition = std::nullopt;
    std::optional<bool> streamFriendlyFilter = std::nullopt;
    Value metadata = Value::object();

    // True only when metadata[key] is the boolean true.
    [[nodiscard]] bool metadataFlag(const char* key) const;

    // "type", "source", "sessionMode", "hasAuthority", "direction", "reason", "requestedAt",
    // "playbackPositionMs", "streamFriendlyFilter", and "metadata" when not empty.
    [[nodiscard]] Value toMap() const;
    // Lenient: missing or unknown entries take defaults. Throws TypeError only for a
    // "streamFriendlyFilter" that is neither bool nor null.
    static PlaybackIntent fromMap(const Value& map);

    struct Changes {
        std::optional<PlaybackIntentType> type = std::nullopt;
        std::optional<bool> hasAuthority = std::nullopt;
        std::optional<QString> reason = std::nullopt;
        std::optional<Millis> playbackPosition = std::nullopt;
        std::optional<bool> streamFriendlyFilter = std::nullopt;
    };
    // Source, session mode, direction, time and metadata are always kept.
    [[nodiscard]] PlaybackIntent copyWith(const Changes& changes) const;
};

struct PlaybackTrack {
    QString name = {}; // the track's display name
    bool isStreamFriendly = false;
    bool operator==(const PlaybackTrack&) const = default;
};

struct PlaybackSessionState {
    std::vector<PlaybackTrack> playlist = {};
    std::vector<PlaybackTrack> ambiancePlaylist = {};
    int currentSongIndex = 0;
    int currentAmbianceIndex = 0;
    bool streamFriendlyFilter = false;
    bool isPaused = false;
    Millis playbackPosition{0};
    std::optional<QDateTime> playbackPositionTimestamp = std::nullopt;
    PlaybackSessionMode sessionMode = PlaybackSessionMode::solo;
    QString mood = {};     // for logging only
    QString location = {}; // for logging only
    std::optional<QString> sceneName = std::nullopt;

    // The track at the current index clamped into the playlist; none when it is empty.
    [[nodiscard]] std::optional<PlaybackTrack> currentSong() const;
    [[nodiscard]] std::optional<PlaybackTrack> currentAmbiance() const;

    struct Changes {
        std::optional<int> currentSongIndex = std::nullopt;
        std::optional<int> currentAmbianceIndex = std::nullopt;
        std::optional<bool> streamFriendlyFilter = std::nullopt;
        std::optional<bool> isPaused = std::nullopt;
        std::optional<Millis> playbackPosition = std::nullopt;
    };
    [[nodiscard]] PlaybackSessionState copyWith(const Changes& changes) const;

    [[nodiscard]] Value toLogFields() const;
};

struct PlaybackAudioAction {
    PlaybackAudioActionType type = PlaybackAudioActionType::none;
    std::optional<PlaybackTrack> track;    // the music track, or the loop of an ambience play
    std::optional<PlaybackTrack> ambiance; // the loop to play with the music track
    Millis position{0};
    bool fadeIn = false;
    bool fadeOut = false;
    bool allowRestart = false;

    static const PlaybackAudioAction& none();
    static const PlaybackAudioAction& pause();
    static const PlaybackAudioAction& resume();
    static const PlaybackAudioAction& stop();

    [[nodiscard]] Value toLogFields() const;
};

struct PlaybackResolution {
    PlaybackResolutionStatus status = PlaybackResolutionStatus::noop;
    PlaybackIntent intent;
    PlaybackSessionState nextState;
    PlaybackAudioAction audioAction;
    PlaybackCommitTarget commitTarget = PlaybackCommitTarget::none;
    QString reason; // the resolver's own reason
    bool updateUiMetadata = false;

    [[nodiscard]] bool accepted() const { return status == PlaybackResolutionStatus::accepted; }
    [[nodiscard]] Value toLogFields() const;
};

} // namespace lumro
