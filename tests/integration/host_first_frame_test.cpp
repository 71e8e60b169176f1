// The host shell on the Qt window system with the real engine and data/app.so: the window
// appears maximized once the engine drew its first frame, and closing it exits 0.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "engine/engine_client.h"
#include "host/host_utils.h"
#include "host/qt/qt_window_system.h"
#include "tests/support/wait_until.h"

using namespace lumro;

namespace {

QWindow* mainWindow()
{
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
        if (w->title() == QLatin1String("lumro") && !qobject_cast<QQuickWindow*>(w)) {
            return w;
        }
    }
    return nullptr;
}

class FrameWatch final : public QObject {
public:
    explicit FrameWatch(std::function<void()> onFrame) : _onFrame(std::move(onFrame)) {}
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Expose || event->type() == QEvent::Show) {
            if (auto* view = qobject_cast<QQuickWindow*>(object); view && _watched.insert(view).second) {
                QObject::connect(view, &QQuickWindow::frameSwapped, this, [this] { _onFrame(); });
            }
        }
        return false;
    }

private:
    std::function<void()> _onFrame;
    std::set<QObject*> _watched;
};

} // namespace

TEST(HostFirstFrame, WindowShowsMaximizedAfterTheFirstFrameAndClosingExitsZero)
{
    host::QtWindowSystem system;
    bool sawFrame = false;
    bool maximizedAfterFrame = false;
    bool maximizedBeforeFrame = false;
    // Watches the engine's view from before it is exposed, so no frame goes unseen.
    FrameWatch watch([&] { sawFrame = true; });
    QCoreApplication::instance()->installEventFilter(&watch);
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWindow* w = mainWindow();
        if (!w || !(w->windowStates() & Qt::WindowMaximized)) {
            return;
        }
        (sawFrame ? maximizedAfterFrame : maximizedBeforeFrame) = true;
        poll.stop();
        w->close(); // as the user would
    });
    poll.start();
    const int rc = host::RunHost(system, engine::EngineLibrary::native());
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(maximizedAfterFrame);
    EXPECT_FALSE(maximizedBeforeFrame);
}

// The colour-scheme preference comes from gsettings (a stand-in on PATH here) without the
// loop waiting for it: the first stand-in answers only once the loop has created its go file.
TEST(HostColourScheme, IsReadWhileTheLoopRunsAndAnsweredOnce)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString go = bin.filePath(QStringLiteral("go"));
    const struct {
        const char* label;
        QString script; // empty: no gsettings on PATH at all
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {"dark, once the loop ran",
            QStringLiteral("while [ ! -e '%1' ]; do sleep 0.01; done; echo \"'prefer-dark'\"").arg(go), 0u},
        {"light", QStringLiteral("echo \"'prefer-light'\""), 1u},
        {"default", QStringLiteral("echo \"'default'\""), 1u},
        {"unknown value", QStringLiteral("echo \"'sepia'\""), std::nullopt},
        {"failing", QStringLiteral("echo 'No such schema' >&2; exit 1"), std::nullopt},
        {"hanging", QStringLiteral("exec sleep 30"), std::nullopt},
        {"missing", QString(), std::nullopt},
    };
    const QByteArray savedPath = qgetenv("PATH");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(go);
        QFile script(bin.filePath(QStringLiteral("gsettings")));
        QFile::remove(script.fileName());
        if (!c.script.isEmpty()) {
            ASSERT_TRUE(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\n" + c.script.toUtf8() + "\n");
            script.close();
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        // The stand-in first; without one, nothing else either (sh finds sleep by its full path).
        qputenv("PATH", c.script.isEmpty() ? bin.path().toUtf8() : bin.path().toUtf8() + ':' + savedPath);
        host::QtWindowSystem system;
        std::vector<std::optional<std::uint32_t>> answers;
        system.readAppsUseLightTheme([&](std::optional<std::uint32_t> light) { answers.push_back(light); });
        system.readAppsUseLightTheme([&](std::optional<std::uint32_t> light) { answers.push_back(light); });
        qputenv("PATH", savedPath);
        QTimer::singleShot(50, [&] { QFile(go).open(QIODevice::WriteOnly); });
        ASSERT_TRUE(test::waitUntil([&] { return answers.size() >= 2; }, 10000));
        EXPECT_EQ(answers, (std::vector<std::optional<std::uint32_t>>{c.expected, c.expected}));
    }
}

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    // The app's data in a folder of its own, without speech models: a file where their
    // folder would be fails the preparation before any download.
    const QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(appData);
    QFile(appData + QStringLiteral("/sherpa_models")).open(QIODevice::WriteOnly);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
