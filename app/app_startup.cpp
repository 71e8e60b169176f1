/*
 * Runs the start-up steps as one coroutine that waits for the cloud and the prompts and leaves the
 * orientation and model work detached. The owner pointer is tested after each of the two waits,
 * because the owner may go while the coroutine is suspended. A cloud failure leaves the coroutine,
 * while prompt and preload failures are printed.
 */
#include "app/app_startup.h"

#include "app/helpers/orientation_manager.h"
#include "app/platform/exception.h"
#include "app/platform/logging.h"
#include "app/platform/stack_trace.h"

namespace lumro {
namespace {

// Takes the function by value, so the coroutine keeps its own copy after runStartup and its steps
// are gone.
Task<> preloadWithoutWaiting(std::function<Task<>()> preload)
{
    // The call itself is inside the try, so a throw before any task is returned is printed too.
    try {
        Task<> preparation = preload();
        co_await std::move(preparation);
    } catch (...) {
        printLine(QStringLiteral("Sherpa preload: ") + describeException(std::current_exception()));
    }
}

} // namespace

void startup::configureLogging()
{
    Logger::setRootLevel(LogLevel::Warning);
    Logger::setHandler([](const LogRecord& record) { printLine(record.format()); });
}

QString startup::uncaughtErrorText(const std::exception_ptr& error, const QString& stackTrace)
{
    return QStringLiteral("Uncaught error: ") + describeException(error) + QStringLiteral("\nStack: ") + stackTrace;
}

void startup::installUncaughtErrorHook()
{
    // The failure was caught where it ended its task; the trace is the reporting stack.
    setUncaughtErrorHandler([](const std::exception_ptr& error) {
        printLine(uncaughtErrorText(error, currentStackTrace(1)));
    });
}

Task<> runStartup(StartupSteps steps, QPointer<QObject> owner)
{
    startup::configureLogging();

    Task<> cloud = steps.initializeCloud();
    co_await std::move(cloud);
    if (!owner) {
        co_return;
    }

    startup::installUncaughtErrorHook();

    try {
        Task<> prompts = steps.initializePrompts();
        co_await std::move(prompts);
    } catch (...) {
        printLine(QStringLiteral("Failed to initialize Remote Config: ") + describeException(std::current_exception()));
    }
    if (!owner) {
        co_return;
    }

    // No co_await follows, so this coroutine does not suspend again between the owner check and
    // showApp().
    startDetached(OrientationManager::enterImmersiveSticky());
    if (steps.preloadModels) {
        startDetached(preloadWithoutWaiting(steps.preloadModels));
    }
    steps.showApp();
}

} // namespace lumro
