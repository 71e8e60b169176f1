// Decides what a playback intent means for a session state: accepted, rejected or a no-op,
// the state afterwards, the action for the audio channels and where to record the change.
// Pure apart from its two log lines.
#pragma once

#include "app/platform/logging.h"
#include "app/services/playback_pipeline_models.h"

namespace lumro {

class PlaybackResolver {
public:
    explicit PlaybackResolver(Logger logger) : _log(std::move(logger)) {}

    [[nodiscard]] PlaybackResolution resolve(const PlaybackSessionState& state, const PlaybackIntent& intent) const;

private:
    Logger _log;
};

} // namespace lumro
