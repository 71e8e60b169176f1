// Process start to first frame of the program, and to its first page: starts itself as the
// host (the real engine, data/app.so and the Qt window system) a number of times, each with
// a fresh data folder (nobody signed in), and reports the time from starting the process to
// the window being shown on its first frame, and to the log-in page being on screen (the
// entry point's start-up done, the loading page routed). Then the memory of the idle
// program: its resident set once the log-in page is up.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include "engine/engine_client.h"
#include "host/host_utils.h"
#include "host/qt/qt_window_system.h"

namespace {

// The resident set of this process in KiB.
long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

QString routeOnScreen()
{
    for (QWindow* w : QGuiApplication::allWindows()) {
        if (auto* view = qobject_cast<QQuickView*>(w); view && view->rootObject()) {
            return view->rootObject()->property("currentRoute").toString();
        }
    }
    return {};
}

// The host as lumro runs it; prints "first-frame" once the window is shown maximized,
// "first-page" once the log-in page is on screen, then, after idling a second, "rss <KiB>".
int runHost(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    lumro::host::QtWindowSystem system;
    QTimer poll;
    poll.setInterval(1);
    bool shown = false;
    bool paged = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWindow* w : QGuiApplication::topLevelWindows()) {
            if (w->title() != QLatin1String("lumro") || qobject_cast<QQuickView*>(w)) {
                continue;
            }
            if (!shown && (w->windowStates() & Qt::WindowMaximized)) {
                shown = true;
                std::printf("first-frame\n");
                std::fflush(stdout);
            }
            if (shown && !paged && routeOnScreen() == QLatin1String("/login")) {
                paged = true;
                std::printf("first-page\n");
                std::fflush(stdout);
                QTimer::singleShot(1000, w, [w] {
                    std::printf("rss %ld\n", residentKiB());
                    std::fflush(stdout);
                    w->close();
                });
            }
        }
    });
    poll.start();
    return lumro::host::RunHost(system, lumro::engine::EngineLibrary::native());
}

void report(const char* what, std::vector<double> values, const char* unit)
{
    std::sort(values.begin(), values.end());
    std::printf("%s over %zu runs: median %.1f %s, min %.1f %s, max %.1f %s\n", what, values.size(),
        values[values.size() / 2], unit, values.front(), unit, values.back(), unit);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "--host") {
        return runHost(argc, argv);
    }
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10;
    std::vector<double> frame;
    std::vector<double> page;
    std::vector<double> rss;
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir data;
        QProcess host;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        host.setProcessEnvironment(env);
        host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer timer;
        timer.start();
        host.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--host")});
        QByteArray output;
        double frameMs = -1;
        double pageMs = -1;
        while (!output.contains("rss ") && host.waitForReadyRead(30000)) {
            output += host.readAllStandardOutput();
            const double now = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            if (frameMs < 0 && output.contains("first-frame")) {
                frameMs = now;
            }
            if (pageMs < 0 && output.contains("first-page")) {
                pageMs = now;
            }
        }
        host.waitForFinished(30000);
        output += host.readAllStandardOutput();
        const qsizetype at = output.indexOf("rss ");
        if (frameMs < 0 || pageMs < 0 || at < 0 || host.exitCode() != 0) {
            std::fprintf(stderr, "first_frame_timing: run %d failed (exit %d)\n%s\n", i, host.exitCode(),
                output.constData());
            return 1;
        }
        frame.push_back(frameMs);
        page.push_back(pageMs);
        rss.push_back(output.mid(at + 4).split('\n').first().toDouble() / 1024.0);
    }
    report("process start to first frame", frame, "ms");
    report("process start to the log-in page", page, "ms");
    report("resident memory of the idle program", rss, "MiB");
    return 0;
}
