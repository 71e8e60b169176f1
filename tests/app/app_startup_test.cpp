// The entry point's steps on fakes: the log format, the order of the steps, and what each
// failure does (the cloud's ends start-up, the prompts' and the preload's are printed and
// start-up goes on), and the uncaught-error hook it installs.
#include <gtest/gtest.h>

#include <QStringList>

#include "app/app_startup.h"
#include "app/helpers/helper_functions.h"
#include "app/platform/event_loop.h"
#include "app/platform/logging.h"
#include "app/platform/url_launcher.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace lumro;

namespace {

// Runs the start with each step recorded; a step given a failure throws it.
struct Start {
    QStringList steps;
    std::optional<QString> cloudFailure;
    std::optional<QString> promptsFailure;
    // Stays open until a test completes or fails it, so a test decides when the preload ends, even
    // after the start has returned.
    Completer<void> preload;
    QObject owner;

    // The steps capture this, so the Start has to outlive the tasks made from them.
    StartupSteps make()
    {
        StartupSteps s;
        s.initializeCloud = [this]() -> Task<> {
            steps << QStringLiteral("cloud");
            if (cloudFailure) {
                // Thrown after the step was recorded, so a failing step still shows in the list.
                throw Exception(*cloudFailure);
            }
            co_return;
        };
        s.initializePrompts = [this]() -> Task<> {
            steps << QStringLiteral("prompts");
            if (promptsFailure) {
                throw Exception(*promptsFailure);
            }
            co_return;
        };
        // No coroutine: it hands out the completer's future as it is, so the task stays unfinished
        // as long as preload is open.
        s.preloadModels = [this]() -> Task<> {
            steps << QStringLiteral("preload");
            return preload.future();
        };
        s.showApp = [this] { steps << QStringLiteral("show"); };
        return s;
    }

    Task<> run() { return runStartup(make(), QPointer<QObject>(&owner)); }
};

// Says no to both questions, which is what makes launchURL fail in the last test.
class NeverLaunches final : public UrlLauncher {
public:
    Task<bool> canLaunch(QString) override { co_return false; }
    Task<bool> launch(QString) override { co_return false; }
};

} // namespace

class AppStartup : public ::testing::Test {
protected:
    // runStartup installs the hook for the whole process; without this it would stay in place for
    // the next test.
    void TearDown() override { setUncaughtErrorHandler({}); }
    test::LogCapture capture{LogLevel::Fine};
};

TEST_F(AppStartup, RecordsOfWarningAndAbovePrintAsNameLevelAndMessage)
{
    startup::configureLogging();
    const Logger logger(QStringLiteral("MobileMicCapture"));
    logger.fine(QStringLiteral("fine"));
    logger.info(QStringLiteral("info"));
    logger.warning(QStringLiteral("Recorder is busy"));
    logger.severe(QStringLiteral("Failed to start recorder: Exception: no device"));
    EXPECT_EQ(capture.lines,
        (QStringList{QStringLiteral("MobileMicCapture WARNING Recorder is busy"),
            QStringLiteral("MobileMicCapture SEVERE Failed to start recorder: Exception: no device")}));
}

TEST_F(AppStartup, StepsRunInOrderAndThePreloadIsNotAwaited)
{
    Start start;
    test::runTask(start.run());
    EXPECT_EQ(start.steps, (QStringList{"cloud", "prompts", "preload", "show"}));
    EXPECT_TRUE(capture.lines.isEmpty()) << capture.lines.join('\n').toStdString();
    // complete() returning true shows that the preload was still open when the start had finished.
    // The drain then lets whatever waits for it end while start is alive.
    EXPECT_TRUE(start.preload.complete());
    drainEventLoop();
}

TEST_F(AppStartup, FailuresOfThePromptsAndOfThePreloadArePrintedAndStartUpGoesOn)
{
    Start start;
    start.promptsFailure = QStringLiteral("prompt function unreachable");
    test::runTask(start.run());
    EXPECT_EQ(start.steps, (QStringList{"cloud", "prompts", "preload", "show"}));
    // Compared before the preload fails, so this is the prompts' line alone.
    EXPECT_EQ(capture.lines, (QStringList{"Failed to initialize Remote Config: Exception: prompt function unreachable"}));

    start.preload.failWith(Exception("Connection refused"));
    drainEventLoop();
    EXPECT_EQ(capture.lines.last(), QStringLiteral("Sherpa preload: Exception: Connection refused"));
}

TEST_F(AppStartup, ACloudFailureEndsStartUpBeforeThePages)
{
    Start start;
    start.cloudFailure = QStringLiteral("no cloud");
    EXPECT_THROW(test::runTask(start.run()), Exception);
    EXPECT_EQ(start.steps, (QStringList{"cloud"}));
}

TEST_F(AppStartup, AStartWhoseAppWentDoesNothingMore)
{
    Start start;
    // Holds the start inside its first step, so that the owner can go while it is waiting there.
    Completer<void> cloudUp;
    StartupSteps steps = start.make();
    // Replaces the recording step, so "cloud" is not listed either and an empty list means that no
    // later step ran.
    steps.initializeCloud = [&] { return cloudUp.future(); };
    auto owner = std::make_unique<QObject>();
    Task<> running = runStartup(std::move(steps), QPointer<QObject>(owner.get()));
    // The owner has to go before the cloud step completes: the start then resumes with a null
    // QPointer.
    owner.reset();
    cloudUp.complete();
    test::runTask(std::move(running));
    EXPECT_TRUE(start.steps.isEmpty());
}

TEST_F(AppStartup, ALinkThePlatformCannotOpenReachesTheUncaughtErrorHookWithItsStack)
{
    Start start;
    test::runTask(start.run());
    NeverLaunches launcher;
    // Nobody awaits this task, so its exception has no caller to go to and ends in the hook. The
    // launcher lives until the queue is drained.
    startDetached(launchURL(QStringLiteral("https://lumro.example/roadmap"), &launcher));
    drainEventLoop();
    ASSERT_EQ(capture.lines.size(), 1);
    const QString line = capture.lines.first();
    const QString head = QStringLiteral("Uncaught error: Could not launch URL: https://lumro.example/roadmap\nStack: ");
    EXPECT_TRUE(line.startsWith(head)) << line.toStdString();
    EXPECT_TRUE(line.mid(head.size()).startsWith(QStringLiteral("#0 "))) << line.toStdString();
}
