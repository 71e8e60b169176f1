// Channel names and method names the plugins serve and the app's clients call.
//
// audio player (method channel kAudioPlayer; every call carries "playerId"):
//   create, setReleaseMode {mode: "loop"|"stop"}, setSource {source}, play {source, volume,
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
#pragma once

namespace lumro::plugin_channels {

inline constexpr const char* kAudioPlayer = "lumro/audio_player";
inline constexpr const char* kAudioPlayerEvents = "lumro/audio_player/events";
inline constexpr const char* kAudioRecorder = "lumro/audio_recorder";
inline constexpr const char* kAudioRecorderChunks = "lumro/audio_recorder/chunks";
inline constexpr const char* kUrlLauncher = "lumro/url_launcher";
inline constexpr const char* kZstd = "lumro/zstd";
inline constexpr const char* kPermissions = "lumro/permissions";

} // namespace lumro::plugin_channels
