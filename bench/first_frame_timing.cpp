// Process start to first frame, to the first page and to the home page, with the memory of
// the idle program, against the floor of an empty Qt Quick window measured the same way.
// Each run starts a fresh process of this program in one of three roles:
//   the host as lumro runs it (the real engine, data/app.so and the Qt window system) with a
//   fresh data folder, nobody signed in: first frame, then the log-in page on screen;
//   the same with a kept sign-in, when a lumro-backend data folder is given: first frame,
//   the home page on screen (its first frame, the progress indicator) and the home page
//   started (catalogue handed over, engine initialised, the stage shown);
//   an empty QQuickView of the same size: its first frame.
// The resident set is read after the program has idled on its last page.
//
//   first_frame_timing [RUNS] [BACKEND_DATA_DIR]
// With BACKEND_DATA_DIR, lumro-backend is started on it at the configured address and an
// account is made for the kept sign-in.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include "bench/host_probe.h"
#include "engine/engine_client.h"
#include "host/host_utils.h"
#include "host/qt/qt_window_system.h"
#include "tests/support/backend_process.h"

namespace {

using lumro::bench::report;
using lumro::bench::say;

QQuickItem* rootOnScreen()
{
    for (QWindow* w : QGuiApplication::allWindows()) {
        if (auto* view = qobject_cast<QQuickView*>(w); view && view->rootObject()) {
            return view->rootObject();
        }
    }
    return nullptr;
}

// Prints "rss <KiB>" after the program idled for idleMs, then closes the window.
void reportIdleMemory(QWindow* w, int idleMs)
{
    QTimer::singleShot(idleMs, w, [w] {
        std::printf("rss %ld\n", lumro::bench::statusKiB("VmRSS"));
        std::fflush(stdout);
        w->close();
    });
}

// The host as lumro runs it; prints "first-frame" once the window is shown maximized, then
// "first-page" once the log-in page is on screen, or "home-page" and "home-started" for the
// home page, then the memory after idling.
int runHost(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    lumro::host::QtWindowSystem system;
    QTimer poll;
    poll.setInterval(1);
    bool shown = false;
    bool paged = false;
    bool started = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWindow* w : QGuiApplication::topLevelWindows()) {
            if (w->title() != QLatin1String("lumro") || qobject_cast<QQuickView*>(w)) {
                continue;
            }
            if (!shown && (w->windowStates() & Qt::WindowMaximized)) {
                shown = true;
                say("first-frame");
            }
            QQuickItem* root = shown ? rootOnScreen() : nullptr;
            const QString route = root ? root->property("currentRoute").toString() : QString();
            if (!paged && route == QLatin1String("/login")) {
                paged = true;
                say("first-page");
                reportIdleMemory(w, 1000);
            } else if (!paged && route == QLatin1String("/home")) {
                paged = true;
                say("home-page");
            }
            if (paged && !started && route == QLatin1String("/home")) {
                auto* scaffold = root->findChild<QQuickItem*>(QStringLiteral("home-scaffold"));
                if (scaffold && scaffold->isVisible()) {
                    started = true;
                    say("home-started");
                    reportIdleMemory(w, 3000);
                }
            }
        }
    });
    poll.start();
    return lumro::host::RunHost(system, lumro::engine::EngineLibrary::native());
}

// The floor: an empty Qt Quick window of the program's size, shown maximized.
int runFloor(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setTitle(QStringLiteral("floor"));
    view.setColor(QColor(0x18, 0x18, 0x18));
    QQmlComponent component(view.engine());
    component.setData("import QtQuick\nRectangle { color: \"#181818\" }", QUrl());
    view.setContent(QUrl(), &component, component.create());
    view.resize(1280, 720);
    bool shown = false;
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&] {
        if (!shown) {
            shown = true;
            say("first-frame");
            reportIdleMemory(&view, 1000);
        }
    });
    view.showMaximized();
    return app.exec();
}

struct Run {
    std::map<std::string, double> ms; // line -> time since the process started
    double rssMiB = -1;
};

// One process in the given role; the time of each line it prints, and its memory.
std::optional<Run> runOnce(const QStringList& arguments, const QString& dataDir)
{
    // The child is this program, so its data folder has this one's name.
    lumro::bench::blockSpeechModels(dataDir, QCoreApplication::applicationName());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataDir);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    child.start(QCoreApplication::applicationFilePath(), arguments);
    QByteArray output;
    Run run;
    while (!output.contains("rss ") && child.waitForReadyRead(60000)) {
        output += child.readAllStandardOutput();
        const double now = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        for (const QByteArray& line : output.split('\n')) {
            if (!line.isEmpty() && !line.startsWith("rss") && !run.ms.contains(line.toStdString())) {
                run.ms[line.toStdString()] = now;
            }
        }
    }
    child.waitForFinished(30000);
    output += child.readAllStandardOutput();
    const qsizetype at = output.indexOf("rss ");
    if (at < 0 || child.exitCode() != 0) {
        std::fprintf(stderr, "first_frame_timing: a run of %s failed (exit %d)\n%s\n", qPrintable(arguments.join(u' ')),
            child.exitCode(), output.constData());
        return std::nullopt;
    }
    run.rssMiB = output.mid(at + 4).split('\n').first().toDouble() / 1024.0;
    return run;
}

// Runs one role `runs` times and reports each line's time and the memory.
bool measure(const char* title, const QStringList& arguments, int runs, const std::function<QString()>& makeDataDir,
    const std::vector<std::pair<std::string, std::string>>& lines)
{
    std::map<std::string, std::vector<double>> times;
    std::vector<double> rss;
    for (int i = 0; i < runs; ++i) {
        const auto run = runOnce(arguments, makeDataDir());
        if (!run) {
            return false;
        }
        for (const auto& [line, ms] : run->ms) {
            times[line].push_back(ms);
        }
        rss.push_back(run->rssMiB);
    }
    for (const auto& [line, what] : lines) {
        report(std::string(title) + ": process start to " + what, times[line], "ms");
    }
    report(std::string(title) + ": resident memory when idle", rss, "MiB");
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "--host") {
        return runHost(argc, argv);
    }
    if (argc > 1 && QByteArray(argv[1]) == "--floor") {
        return runFloor(argc, argv);
    }
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10;
    const QString backendData = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    const auto fresh = [&folders] {
        folders.push_back(std::make_unique<QTemporaryDir>());
        return folders.back()->path();
    };

    if (!measure("empty Qt Quick window", {QStringLiteral("--floor")}, runs, fresh, {{"first-frame", "first frame"}})) {
        return 1;
    }
    if (!measure("lumro, nobody signed in", {QStringLiteral("--host")}, runs, fresh,
            {{"first-frame", "first frame"}, {"first-page", "the log-in page"}})) {
        return 1;
    }
    if (backendData.isEmpty()) {
        return 0;
    }

    // A kept sign-in: the account's session file in each run's data folder, as the cloud
    // plugin leaves it after a sign-in.
    lumro::test::BackendProcess backend(backendData);
    if (!backend.start(LUMRO_BACKEND_PORT)) {
        std::fprintf(stderr, "first_frame_timing: lumro-backend did not start on port %d\n%s\n", LUMRO_BACKEND_PORT,
            backend.log().constData());
        return 1;
    }
    const auto session = lumro::bench::keptSignIn(backend.base(), "timing@lumro.test", "first-frame-timing");
    if (!session) {
        std::fprintf(stderr, "first_frame_timing: no account on lumro-backend\n");
        return 1;
    }
    const auto signedIn = [&] {
        const QString folder = fresh();
        lumro::bench::writeKeptSignIn(folder, QStringLiteral(LUMRO_CLOUD_PROJECT_ID), *session);
        return folder;
    };
    return measure("lumro, signed in", {QStringLiteral("--host")}, runs, signedIn,
               {{"first-frame", "first frame"}, {"home-page", "the home page on screen"},
                   {"home-started", "the home page started"}})
        ? 0
        : 1;
}
