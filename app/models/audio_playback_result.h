// The outcome of starting a track on an audio channel.
#pragma once

namespace lumro {

// played: the track started; skipped: the same track is already playing or was started
// moments ago; timedOut / failed: preparing it took too long / failed; superseded: a newer
// request overtook this one.
enum class AudioPlaybackResult { played, skipped, timedOut, failed, superseded };

} // namespace lumro
