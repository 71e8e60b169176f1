// Channel names and method names the plugins serve and the app's clients call.
//
// audio player (method channel kAudioPlayer; every call but pinCertificate carries "playerId"):
//   pinCertificate {serviceUrl, certificate: PEM} (https sources of that host and port verify
//   against it alone), create, setReleaseMode {mode: "loop"|"stop"}, setSource {source}, play {source, volume,
//   positionMs}, pause, resume, stop, seek {positionMs}, setVolume {volume},
//   getCurrentPosition / getDuration -> milliseconds or null, dispose.
//   A source is {kind: "url"|"asset", location}. State events on kAudioPlayerEvents:
//   {playerId, state: "stopped"|"playing"|"paused"|"completed"|"disposed"}; playback errors
//   as error events whose message starts with the player id.
// audio recorder (kAudioRecorder): listInputDevices -> [{id, label}], start {streamId,
//   deviceId|null, sampleRate, numChannels, encoding: "pcm16bits", bitRate, autoGain,
//   echoCancel, noiseSuppress}, stop. Events on kAudioRecorderChunks: {streamId, chunk: bytes},
//   {streamId, done: true}; an error event fails the running stream.
// url launcher (kUrlLauncher): canLaunch {url} -> bool, launch {url} -> bool.
// zstd (kZstd): getDecompressedSize {data: bytes} -> int or null, decompress {data} -> bytes.
// permissions (kPermissions): checkPermissionStatus / requestPermission {permission} -> 1 (granted).
// cloud core (kCloudCore): initializeApp {options: {apiKey, appId, messagingSenderId, projectId,
//   authDomain, storageBucket, measurementId, serviceUrl, dataFolder, backendCertificate}}.
// authentication (kCloudAuth): currentUser -> user|null, createUserWithEmailAndPassword and
//   signInWithEmailAndPassword {email, password} -> user, sendPasswordResetEmail {email},
//   signOut, getIdToken {forceRefresh} -> text. A user is {uid, email, displayName}. The state
//   on kCloudAuthState: {user: user|null}, the current one first, then each change.
// documents (kCloudDocuments): getDocument {path} -> snapshot, getCollection {path} and
//   runQuery {query: {collectionPath, orderBy|null, descending, limit|null, limitToLast|null}}
//   -> [snapshot], setDocument {path, data, merge}, updateDocument {path, data},
//   addDocument {path: collection, data} -> id, deleteDocument {path}; listen {targetId,
//   document: path} or {targetId, query}, unlisten {targetId}. A snapshot is {path, exists,
//   data}. Events on kCloudDocumentsEvents: {targetId, kind: "document", snapshot},
//   {targetId, kind: "query", docs: [snapshot]}, {targetId, kind: "error", code, message}.
// storage (kCloudStorage): getData {path, maxSize} -> bytes, getDownloadURL {path} -> text.
// Failures of the cloud calls are error replies with the service's code.
#pragma once

namespace lumro::plugin_channels {

inline constexpr const char* kAudioPlayer = "lumro/audio_player";
inline constexpr const char* kAudioPlayerEvents = "lumro/audio_player/events";
inline constexpr const char* kAudioRecorder = "lumro/audio_recorder";
inline constexpr const char* kAudioRecorderChunks = "lumro/audio_recorder/chunks";
inline constexpr const char* kUrlLauncher = "lumro/url_launcher";
inline constexpr const char* kZstd = "lumro/zstd";
inline constexpr const char* kPermissions = "lumro/permissions";
inline constexpr const char* kCloudCore = "lumro/cloud_core";
inline constexpr const char* kCloudAuth = "lumro/cloud_auth";
inline constexpr const char* kCloudAuthState = "lumro/cloud_auth/state";
inline constexpr const char* kCloudDocuments = "lumro/cloud_documents";
inline constexpr const char* kCloudDocumentsEvents = "lumro/cloud_documents/events";
inline constexpr const char* kCloudStorage = "lumro/cloud_storage";

} // namespace lumro::plugin_channels
