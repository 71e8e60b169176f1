// The owner of one pipeline engine on the desktop: builds it with the bridge's callbacks,
// initialises it, forwards every UI message to it and disposes it.
#pragma once

#include <memory>

#include "app/platform/async.h"
#include "app/platform/logging.h"
#include "app/services/task_engine.h"

namespace lumro {

class LumroTaskHandlerWeb {
public:
    LumroTaskHandlerWeb(std::function<void(Value message)> sendToUi, std::function<Task<Value>(QString key)> getData,
        std::function<Task<>(QString text, QString title)> updateNotification, TaskEngineFactory makeEngine);
    ~LumroTaskHandlerWeb();
    LumroTaskHandlerWeb(const LumroTaskHandlerWeb&) = delete;
    LumroTaskHandlerWeb& operator=(const LumroTaskHandlerWeb&) = delete;

    // Creates the engine and waits for its initialize. A second call is a programming error
    // (Exception); so is a missing factory.
    Task<> initialize();
    // Starts the engine's handling of message without waiting for it.
    void onReceiveData(Value message);
    // Waits for the engine's dispose; nothing when no engine was made.
    Task<> dispose();

private:
    Logger _logger{QStringLiteral("LumroTaskHandlerWeb")};
    std::function<void(Value)> _sendToUi;
    std::function<Task<Value>(QString)> _getData;
    std::function<Task<>(QString, QString)> _updateNotification;
    TaskEngineFactory _makeEngine;
    // Shared with running calls, so a dispose racing an initialize leaves neither dangling.
    std::shared_ptr<TaskEngine> _core;
};

} // namespace lumro
