// Process start to first frame of the program: starts itself as the host (the real engine,
// data/app.so and the Qt window system) a number of times and reports the time from
// starting the process to the window being shown on its first frame.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>

#include "engine/engine_client.h"
#include "host/host_utils.h"
#include "host/qt/qt_window_system.h"

namespace {

// The host as lumro runs it; prints "first-frame" once the window is shown maximized.
int runHost(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    lumro::host::QtWindowSystem system;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWindow* w : QGuiApplication::topLevelWindows()) {
            if (w->title() == QLatin1String("lumro") && (w->windowStates() & Qt::WindowMaximized)) {
                std::printf("first-frame\n");
                std::fflush(stdout);
                poll.stop();
                w->close();
                return;
            }
        }
    });
    poll.start();
    return lumro::host::RunHost(system, lumro::engine::EngineLibrary::native());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "--host") {
        return runHost(argc, argv);
    }
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10;
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QProcess host;
        host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer timer;
        timer.start();
        host.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--host")});
        bool seen = false;
        while (!seen && host.waitForReadyRead(30000)) {
            seen = host.readAll().contains("first-frame");
        }
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        host.waitForFinished(30000);
        if (!seen || host.exitCode() != 0) {
            std::fprintf(stderr, "first_frame_timing: run %d failed (exit %d)\n", i, host.exitCode());
            return 1;
        }
        ms.push_back(elapsed);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("process start to first frame over %d runs: median %.1f ms, min %.1f ms, max %.1f ms\n", runs,
        ms[ms.size() / 2], ms.front(), ms.back());
    return 0;
}
