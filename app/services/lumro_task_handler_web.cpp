/*
 * Puts one pipeline engine behind the callbacks it needs to reach the UI. initialize has to come
 * first: it makes the engine, and until then onReceiveData drops messages and dispose has nothing
 * to wait for. Messages run detached, so their sender gets no result back.
 */
#include "app/services/lumro_task_handler_web.h"

namespace lumro {
namespace {

// Holds the engine until the command has ended, even when the handler lets go of it first.
Task<> handle(std::shared_ptr<TaskEngine> core, Value message)
{
    co_await core->onReceiveData(std::move(message));
}

} // namespace

LumroTaskHandlerWeb::LumroTaskHandlerWeb(std::function<void(Value)> sendToUi, std::function<Task<Value>(QString)> getData,
    std::function<Task<>(QString, QString)> updateNotification, TaskEngineFactory makeEngine)
    : _sendToUi(std::move(sendToUi)), _getData(std::move(getData)), _updateNotification(std::move(updateNotification)),
      _makeEngine(std::move(makeEngine))
{
}

LumroTaskHandlerWeb::~LumroTaskHandlerWeb() = default;

Task<> LumroTaskHandlerWeb::initialize()
{
    _logger.info(QStringLiteral("Initializing LumroTaskHandlerWeb"));
    if (_core) {
        throw Exception("LumroTaskHandlerWeb is already initialized");
    }
    if (!_makeEngine) {
        throw Exception("No pipeline engine is installed");
    }
    TaskEngineCallbacks callbacks;
    // Copied rather than moved, so that initialize can be tried again with the same callbacks
    // after a factory that made no engine.
    callbacks.getData = _getData;
    callbacks.sendToUi = _sendToUi;
    callbacks.updateNotification = _updateNotification;
    _core = _makeEngine(std::move(callbacks));
    if (!_core) {
        throw Exception("The pipeline engine factory made no engine");
    }
    std::shared_ptr<TaskEngine> core = _core;
    co_await core->initialize();
    _logger.info(QStringLiteral("LumroTaskHandlerWeb initialization complete"));
}

void LumroTaskHandlerWeb::onReceiveData(Value message)
{
    // Only the pointer is tested, and it is set before the engine's own initialize is awaited, so
    // messages can arrive while that still runs.
    if (!_core) {
        _logger.warning(QStringLiteral("No engine yet; message dropped"));
        return;
    }
    startDetached(handle(_core, std::move(message)));
}

Task<> LumroTaskHandlerWeb::dispose()
{
    _logger.info(QStringLiteral("Disposing LumroTaskHandlerWeb"));
    if (std::shared_ptr<TaskEngine> core = _core) {
        co_await core->dispose();
    }
}

} // namespace lumro
