// The vocabulary of the message bridge between the screens and the pipeline engine, fixed
// once for both ends: the UI's commands in the engine's order of precedence, the engine's
// messages in the UI's order, the payload keys, the room snapshot shapes and the two
// request/reply pairs. Each end picks the meaning of a message with its chooser below.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>

#include "common/value.h"

namespace lumro {

class Logger;
class Scene;

// UI to engine, in the engine's order of precedence.
enum class TaskCommand {
    audioChunk,
    listen,
    stopListening,
    setPlaybackAuthority,
    processTranscriptForLlm,
    getMusicPosition,
    getPlaybackInfoForRoomCreate,
    playbackIntent,
    pauseMusic,
    resumeMusic,
    nextSong,
    previousSong,
    setMoodLocationFromRoom,
    setSceneFromRoom,
    setMoodForRoom,
    setMood,
    setLocationForRoom,
    setLocation,
    setScene,
    toggleStreamFriendlyFilter,
    setMusicVolume,
    setAmbianceVolume,
    listMicrophones,
    setMicrophone,
    resetMicrophone,
    listSpeakers,
    setSpeaker,
    setPlaylistFromRoom,
    syncPlaybackFromRoom,
    showNotification,
    setAsrLanguage,
    applyPendingChange,
    applyPendingChangeSelection,
    applyPendingChangeItem,
    dismissPendingChange,
    resetSession
};

// Engine to UI, in the UI's order of precedence.
enum class EngineMessage {
    ready,
    asrReady,
    asrFailed,
    asrProgress,
    decoded,
    asrProcessing,
    mood,
    location,
    scene,
    history,
    contextHistory,
    song,
    image,
    roomPlaylistSync,
    isListening,
    musicPlayerState,
    musicVolume,
    ambianceVolume,
    microphones,
    speakers,
    getMusicPosition,
    getPlaybackInfoForRoomCreate,
    showPromptedChangesModal,
    pendingChange,
    batchedPendingRoomApply,
    batchedPendingUiApply
};

namespace task_keys {
// Room membership, read by the engine before any command.
inline constexpr const char* kInRoom = "inRoom";
inline constexpr const char* kIsHost = "isHost";

// Command payloads.
inline constexpr const char* kTranscript = "transcript";
inline constexpr const char* kDocId = "docId";
inline constexpr const char* kRoomMoodIndex = "roomMoodIndex";
inline constexpr const char* kRoomLocationIndex = "roomLocationIndex";
inline constexpr const char* kSceneName = "sceneName";
inline constexpr const char* kSceneIndex = "sceneIndex";
inline constexpr const char* kSceneMoodIndices = "sceneMoodIndices";
inline constexpr const char* kSceneLocationIndices = "sceneLocationIndices";
inline constexpr const char* kResetMicrophone = "resetMicrophone"; // also inside "resetSession"

// Room playback fields (snapshots, "roomPlaylistSync", the room-create reply).
inline constexpr const char* kMood = "mood";
inline constexpr const char* kLocation = "location";
inline constexpr const char* kPlaylist = "playlist";
inline constexpr const char* kAmbiancePlaylist = "ambiancePlaylist";
inline constexpr const char* kCurrentSongIndex = "currentSongIndex";
inline constexpr const char* kCurrentAmbianceIndex = "currentAmbianceIndex";
inline constexpr const char* kCurrentSong = "currentSong";
inline constexpr const char* kCurrentAmbiance = "currentAmbiance";
inline constexpr const char* kCurrentImage = "currentImage";
inline constexpr const char* kPlaybackPosition = "playbackPosition";
inline constexpr const char* kPlaybackPositionTimestamp = "playbackPositionTimestamp";
inline constexpr const char* kIsPaused = "isPaused";
// In a playlist snapshot: the first room state this program applies since it entered the room.
inline constexpr const char* kFirstRoomState = "firstRoomState";
// In room snapshots and "roomPlaylistSync": the newest of this program's room writes that the
// room's playback shows (its sequence; 0 for none). A sync carries the one of the snapshot the
// engine applied last: the room's playback its report starts from.
inline constexpr const char* kSeenStateSequence = "seenStateSequence";

// Engine message payloads.
inline constexpr const char* kError = "error";     // beside "ready" false
inline constexpr const char* kIsFinal = "isFinal"; // in "decoded"
inline constexpr const char* kSpeechEndedAt = "speechEndedAt";
inline constexpr const char* kIndex = "index"; // in "scene"
inline constexpr const char* kName = "name";
inline constexpr const char* kType = "type"; // in "history" entries
inline constexpr const char* kValue = "value";
inline constexpr const char* kUtterance = "utterance";
inline constexpr const char* kHistoryMood = "mood";
inline constexpr const char* kHistoryLocation = "location "; // with one trailing blank, as the engine writes it
inline constexpr const char* kSongPath = "songPath";         // beside "song"
inline constexpr const char* kAmbiancePath = "ambiancePath";
inline constexpr const char* kIsStreamFriendly = "isStreamFriendly";
inline constexpr const char* kPath = "path"; // in "image" and picture maps
inline constexpr const char* kCredit = "credit";
inline constexpr const char* kMoodName = "moodName"; // in "pendingChange"
inline constexpr const char* kLocationName = "locationName";
inline constexpr const char* kScene = "scene"; // in the batched applies
inline constexpr const char* kPendingChangeReplace = "pendingChangeReplace";
} // namespace task_keys

// One key of the engine's precedence list. A true-only key counts only when its value is
// the boolean true; every other key counts when present with a value other than null.
struct TaskCommandKey {
    const char* key;
    TaskCommand command;
    bool trueOnly;
};

inline constexpr std::array<TaskCommandKey, 37> kTaskCommandKeys = {{
    {"audioChunk", TaskCommand::audioChunk, false},
    {"listen", TaskCommand::listen, false},
    {"stopListening", TaskCommand::stopListening, false},
    {"setPlaybackAuthority", TaskCommand::setPlaybackAuthority, false},
    {"processTranscriptForLlm", TaskCommand::processTranscriptForLlm, false},
    {"getMusicPosition", TaskCommand::getMusicPosition, true},
    {"getPlaybackInfoForRoomCreate", TaskCommand::getPlaybackInfoForRoomCreate, true},
    {"playbackIntent", TaskCommand::playbackIntent, false},
    {"pauseMusic", TaskCommand::pauseMusic, false},
    {"resumeMusic", TaskCommand::resumeMusic, false},
    {"nextSong", TaskCommand::nextSong, false},
    {"previousSong", TaskCommand::previousSong, false},
    {"setMoodFromRoom", TaskCommand::setMoodLocationFromRoom, false}, // either or both of these two
    {"setLocationFromRoom", TaskCommand::setMoodLocationFromRoom, false},
    {"setSceneFromRoom", TaskCommand::setSceneFromRoom, false},
    {"setMoodForRoom", TaskCommand::setMoodForRoom, false},
    {"setMood", TaskCommand::setMood, false},
    {"setLocationForRoom", TaskCommand::setLocationForRoom, false},
    {"setLocation", TaskCommand::setLocation, false},
    {"setScene", TaskCommand::setScene, false},
    {"toggleStreamFriendlyFilter", TaskCommand::toggleStreamFriendlyFilter, false},
    {"setMusicVolume", TaskCommand::setMusicVolume, false},
    {"setAmbianceVolume", TaskCommand::setAmbianceVolume, false},
    {"listMicrophones", TaskCommand::listMicrophones, false},
    {"setMicrophone", TaskCommand::setMicrophone, false},
    {"resetMicrophone", TaskCommand::resetMicrophone, true},
    {"listSpeakers", TaskCommand::listSpeakers, false},
    {"setSpeaker", TaskCommand::setSpeaker, false},
    {"setPlaylistFromRoom", TaskCommand::setPlaylistFromRoom, true},
    {"syncPlaybackFromRoom", TaskCommand::syncPlaybackFromRoom, true},
    {"showNotification", TaskCommand::showNotification, false},
    {"setAsrLanguage", TaskCommand::setAsrLanguage, false},
    {"applyPendingChange", TaskCommand::applyPendingChange, false},
    {"applyPendingChangeSelection", TaskCommand::applyPendingChangeSelection, false},
    {"applyPendingChangeItem", TaskCommand::applyPendingChangeItem, false},
    {"dismissPendingChange", TaskCommand::dismissPendingChange, false},
    {"resetSession", TaskCommand::resetSession, false},
}};

inline constexpr std::array<const char*, 2> kMembershipKeys = {task_keys::kInRoom, task_keys::kIsHost};

// One key of the UI's precedence list; it counts by presence, whatever its value (null too).
struct EngineMessageKey {
    const char* key;
    EngineMessage message;
};

inline constexpr std::array<EngineMessageKey, 26> kEngineMessageKeys = {{
    {"ready", EngineMessage::ready},
    {"asrReady", EngineMessage::asrReady},
    {"asrFailed", EngineMessage::asrFailed},
    {"asrProgress", EngineMessage::asrProgress},
    {"decoded", EngineMessage::decoded},
    {"asrProcessing", EngineMessage::asrProcessing},
    {"mood", EngineMessage::mood},
    {"location", EngineMessage::location},
    {"scene", EngineMessage::scene},
    {"history", EngineMessage::history},
    {"contextHistory", EngineMessage::contextHistory},
    {"song", EngineMessage::song},
    {"image", EngineMessage::image},
    {"roomPlaylistSync", EngineMessage::roomPlaylistSync},
    {"isListening", EngineMessage::isListening},
    {"musicPlayerState", EngineMessage::musicPlayerState},
    {"musicVolume", EngineMessage::musicVolume},
    {"ambianceVolume", EngineMessage::ambianceVolume},
    {"microphones", EngineMessage::microphones},
    {"speakers", EngineMessage::speakers},
    {"getMusicPosition", EngineMessage::getMusicPosition},
    {"getPlaybackInfoForRoomCreate", EngineMessage::getPlaybackInfoForRoomCreate},
    {"showPromptedChangesModal", EngineMessage::showPromptedChangesModal},
    {"pendingChange", EngineMessage::pendingChange},
    {"batchedPendingRoomApply", EngineMessage::batchedPendingRoomApply},
    {"batchedPendingUiApply", EngineMessage::batchedPendingUiApply},
}};

// A request the UI sends as {key: true}; the engine answers with a message of the same key.
// No request id and no time-out: the requester holds one reply slot per kind.
struct TaskRequestPair {
    const char* key;
    TaskCommand request;
    EngineMessage reply;
};

inline constexpr std::array<TaskRequestPair, 2> kTaskRequestPairs = {{
    {"getMusicPosition", TaskCommand::getMusicPosition, EngineMessage::getMusicPosition},
    {"getPlaybackInfoForRoomCreate", TaskCommand::getPlaybackInfoForRoomCreate, EngineMessage::getPlaybackInfoForRoomCreate},
}};

// The first key of the precedence list that stands for the value ("setMoodFromRoom" for
// the room's mood and location).
[[nodiscard]] const char* taskCommandKey(TaskCommand command);
[[nodiscard]] const char* engineMessageKey(EngineMessage message);

// {key: true} for a request of a pair; nullopt for a command that is no request.
[[nodiscard]] std::optional<Value> taskRequestMessage(TaskCommand request);

// A non-empty map whose keys are all "inRoom" or "isHost".
[[nodiscard]] bool isMembershipOnly(const Value& message);

// What the engine makes of one message.
struct TaskCommandChoice {
    std::optional<bool> inRoom; // present as a boolean: to be stored
    std::optional<bool> isHost;
    bool membershipOnly = false;        // nothing more to do
    std::optional<TaskCommand> command; // none: membership only, or an unknown command
};

// The engine's choice (pure); anything that is not a map is an unknown command.
[[nodiscard]] TaskCommandChoice chooseTaskCommand(const Value& message);
// The same, logging "Unknown command : <message>" as severe on logger when nothing fits.
TaskCommandChoice readTaskCommand(const Value& message, const Logger& logger);

// The UI's choice (pure): the first key present, whatever its value.
[[nodiscard]] std::optional<EngineMessage> chooseEngineMessage(const Value& message);
// The same, logging "Unknown command : <message>" at info level unless the message is
// membership only.
std::optional<EngineMessage> readEngineMessage(const Value& message, const Logger& logger);

// A message as log lines show it: compact JSON, invalid UTF-8 replaced.
[[nodiscard]] QString describeMessage(const Value& message);

// The playback fields that room snapshots and the engine's room reports carry.
struct RoomPlaybackFields {
    QStringList playlist;         // song display names
    QStringList ambiancePlaylist; // ambience display names
    std::int64_t currentSongIndex = 0;
    std::int64_t currentAmbianceIndex = 0;
    std::optional<QString> currentSong;
    std::optional<QString> currentAmbiance;
    Value currentImage;                               // a picture map, or null
    std::int64_t playbackPosition = 0;                // milliseconds
    std::optional<QString> playbackPositionTimestamp; // ISO-8601; only snapshots carry it
    bool isPaused = false;
    bool firstRoomState = false; // only snapshots carry it, and only when true
    std::optional<std::int64_t> seenStateSequence; // carried when known
};

// {"inRoom", "isHost"}: sent on every membership change, before {"setPlaybackAuthority"}.
[[nodiscard]] Value membershipMessage(bool inRoom, bool isHost);
// The room's playlist: "playbackIntent" (setPlaylist from roomSnapshot), "setPlaylistFromRoom"
// true, then the playback fields ("playbackPositionTimestamp" and "seenStateSequence" only when
// known, "firstRoomState" only when true).
[[nodiscard]] Value playlistSnapshotMessage(const RoomPlaybackFields& fields, bool hasAuthority);
// The room's transport: "playbackIntent" (applyRoomSnapshot), "syncPlaybackFromRoom" true,
// "isPaused", "currentSong", "currentAmbiance".
[[nodiscard]] Value transportSnapshotMessage(bool isPaused, const std::optional<QString>& currentSong,
    const std::optional<QString>& currentAmbiance, bool hasAuthority);
// The payload of "roomPlaylistSync": mood, location, scene name and the playback fields
// ("seenStateSequence" only when known).
[[nodiscard]] Value roomPlaylistSyncPayload(std::int64_t mood, std::int64_t location, const QString& sceneName,
    const RoomPlaybackFields& fields);
// The reply to "getPlaybackInfoForRoomCreate": as "roomPlaylistSync" without the current
// song and ambience names.
[[nodiscard]] Value playbackInfoForRoomCreatePayload(std::int64_t mood, std::int64_t location, const QString& sceneName,
    const RoomPlaybackFields& fields);

// Adds "sceneMoodIndices" and "sceneLocationIndices" (indices in list order) for the scene's
// lists that are set and not empty, as the "setScene" command and the "scene" message carry them.
void addSceneListIndices(Value& message, const Scene& scene);

} // namespace lumro
