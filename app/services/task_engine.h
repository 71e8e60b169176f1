// The seam between the bridge and the pipeline engine: what the engine offers the bridge,
// the callbacks the bridge builds it with, and the factory through which the app's entry
// point supplies it (the engine sits above this folder, so the bridge never names it).
#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "app/platform/async.h"
#include "common/value.h"

namespace lumro {

struct TaskEngineCallbacks {
    // Configures the platform's audio session; empty on the desktop.
    std::function<Task<>(bool resetMicrophone)> configureAudioSession;
    // The hand-off store: a stored value, or null when there is none.
    std::function<Task<Value>(QString key)> getData;
    // True when the output became a Bluetooth-type speaker; empty on the desktop.
    std::function<Task<bool>()> hasSpeakerTypeChanged;
    // Hands one message to the UI; it arrives after the sender's current step.
    std::function<void(Value message)> sendToUi;
    // Updates the service notification; does nothing on the desktop.
    std::function<Task<>(QString text, QString title)> updateNotification;
};

// One engine for one signed-in session: initialised once, then handed every UI message,
// then disposed; never restarted.
class TaskEngine {
public:
    virtual ~TaskEngine() = default;
    // Brings the engine up and sends "ready" (or "ready" false); fails when start-up fails
    // before its ready guard.
    virtual Task<> initialize() = 0;
    // Handles one command; the bridge starts it without waiting, so commands interleave.
    virtual Task<> onReceiveData(Value message) = 0;
    virtual Task<> dispose() = 0;
};

using TaskEngineFactory = std::function<std::unique_ptr<TaskEngine>(TaskEngineCallbacks callbacks)>;

} // namespace lumro
