// The host shell on the Qt window system with the real engine and data/app.so: the window
// appears maximized once the engine drew its first frame, and closing it exits 0.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include <functional>
#include <set>

#include "engine/engine_client.h"
#include "host/host_utils.h"
#include "host/qt/qt_window_system.h"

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

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
