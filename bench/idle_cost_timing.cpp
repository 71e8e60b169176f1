// What the program costs while it sits on the home page, against a floor measured the same
// way in the same run. Each run is a fresh process of this program in one of two roles:
//   the host as lumro runs it (the real engine, data/app.so and the Qt window system) with a
//   kept sign-in on lumro-backend with the demo catalogue: the home page playing, listening
//   (as it starts), then not listening after a click on the listening button (the short demo
//   songs still change the title now and then), then paused after a click on play/pause, where
//   nothing on screen changes;
//   the floor: a Qt Quick window of the same size showing the same background picture over
//   the whole window, the listening pictures (the animated one at 150 x 150) over it and a
//   live blurred band of the control bar's size over the picture; "not listening" shows the
//   still picture instead of the animated one, and "paused" is the same.
// In each state the process counts its own CPU time and its window's frames over a window
// of seconds after a settling time, and then reads its resident memory. Host and floor runs
// alternate, so the ratios are taken pair by pair while the machine's load drifts.
//
//   idle_cost_timing BACKEND_DATA_DIR [ROUNDS] [SECONDS]
// lumro-backend is started on BACKEND_DATA_DIR (scripts/demo_data fills it) at the configured
// address. Needs a display (QT_QPA_PLATFORM=xcb under Xvfb) and PulseAudio.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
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

using lumro::bench::say;

constexpr int settleMs = 5000;

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A state to measure: what brings it about (nothing for the first) and when it holds.
struct Step {
    const char* state;
    std::function<void()> action;
    std::function<bool()> holds;
};

// Runs the states on a shown window in turn: the step's action, then, once the state holds
// and has settled, a line with its CPU time and frames; after the last, the memory, then done.
class StateSampler : public QObject {
public:
    StateSampler(QQuickWindow* window, int windowMs, std::vector<Step> steps, std::function<void()> done)
        : _windowMs(windowMs), _steps(std::move(steps)), _done(std::move(done))
    {
        // frameSwapped may come from the render thread.
        connect(window, &QQuickWindow::frameSwapped, this, [this] { ++_frames; }, Qt::DirectConnection);
        next();
    }

private:
    void next()
    {
        if (_step == _steps.size()) {
            say("memory rss " + QByteArray::number(lumro::bench::statusKiB("VmRSS")) + " anon "
                + QByteArray::number(lumro::bench::statusKiB("RssAnon")) + " file "
                + QByteArray::number(lumro::bench::statusKiB("RssFile")));
            _done();
            return;
        }
        const Step& step = _steps[_step];
        if (step.action) {
            step.action();
        }
        auto* poll = new QTimer(this);
        poll->setInterval(50);
        connect(poll, &QTimer::timeout, this, [this, poll] {
            if (_steps[_step].holds && !_steps[_step].holds()) {
                return;
            }
            poll->deleteLater();
            QTimer::singleShot(settleMs, this, [this] { sample(); });
        });
        poll->start();
    }

    void sample()
    {
        const double cpu0 = cpuMs();
        const int frames0 = _frames.load();
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        QTimer::singleShot(_windowMs, this, [this, cpu0, frames0, clock] {
            const double seconds = static_cast<double>(clock->nsecsElapsed()) / 1e9;
            say(QByteArray("state ") + _steps[_step].state + " cpu-ms " + QByteArray::number(cpuMs() - cpu0, 'f', 1)
                + " frames " + QByteArray::number(_frames.load() - frames0) + " seconds " + QByteArray::number(seconds, 'f', 3));
            ++_step;
            next();
        });
    }

    int _windowMs;
    std::vector<Step> _steps;
    std::size_t _step = 0;
    std::function<void()> _done;
    std::atomic<int> _frames{0};
};

QQuickView* engineView()
{
    for (QWindow* w : QGuiApplication::allWindows()) {
        if (auto* view = qobject_cast<QQuickView*>(w); view && view->rootObject()) {
            return view;
        }
    }
    return nullptr;
}

QQuickItem* shownItem(QQuickItem* root, const char* name)
{
    auto* item = root ? root->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
    return item && item->isVisible() ? item : nullptr;
}

// The background picture's address once it is on screen, else "".
QString shownPicture(QQuickItem* root)
{
    QQuickItem* layer = shownItem(root, "background-layer");
    for (QQuickItem* child : layer ? layer->childItems() : QList<QQuickItem*>()) {
        // The picture covers the area (Image.PreserveAspectCrop); the logo while it loads does not.
        const QUrl source = child->property("source").toUrl();
        if (child->isVisible() && !source.isEmpty() && child->property("fillMode").toInt() == 2
            && child->property("status").toInt() == 1 /* Image.Ready */) {
            return source.toString();
        }
    }
    return {};
}

void click(QQuickWindow* window, QQuickItem* item)
{
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, window->mapToGlobal(at), Qt::LeftButton,
            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &event);
    }
}

// The host as lumro runs it; waits for the home page listening with its picture on screen.
int runHost(int argc, char** argv, int windowMs)
{
    QGuiApplication app(argc, argv);
    lumro::host::QtWindowSystem system;
    QTimer poll;
    poll.setInterval(100);
    std::unique_ptr<StateSampler> sampler;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QQuickView* view = engineView();
        QQuickItem* root = view ? view->rootObject() : nullptr;
        if (!root || root->property("currentRoute").toString() != QLatin1String("/home")) {
            return;
        }
        const QString picture = shownPicture(root);
        if (!shownItem(root, "home-scaffold") || !shownItem(root, "listening-on") || picture.isEmpty()) {
            return;
        }
        poll.stop();
        say("picture " + picture.toUtf8());
        QPointer<QQuickView> shown(view);
        const auto clickOn = [shown](const char* name) {
            return [shown, name] {
                if (shown) {
                    click(shown, shown->rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name)));
                }
            };
        };
        const auto showing = [shown](const char* name) { return [shown, name] { return shown && shownItem(shown->rootObject(), name); }; };
        sampler = std::make_unique<StateSampler>(view, windowMs,
            std::vector<Step>{{"listening", nullptr, nullptr},
                {"quiet", clickOn("listening-button"), showing("listening-off")},
                // Not listening and nothing changing: the music paused, so no song ends either.
                {"paused", clickOn("playpause-area"), showing("playpause-icon-play")}},
            [] {
                for (QWindow* w : QGuiApplication::topLevelWindows()) {
                    if (w->title() == QLatin1String("lumro")) {
                        w->close();
                    }
                }
            });
    });
    poll.start();
    return lumro::host::RunHost(system, lumro::engine::EngineLibrary::native());
}

constexpr const char* floorQml = R"(
import QtQuick
import Qt5Compat.GraphicalEffects

Rectangle {
    id: root
    color: "#181818"
    property bool listening: true
    property url picture
    property url images

    Image {
        id: backdrop
        anchors.fill: parent
        source: root.picture
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
    }
    Item {
        anchors.centerIn: parent
        width: 150
        height: 150
        Image {
            anchors.fill: parent
            visible: root.listening
            source: root.images + "/AILogoOn_BottomLayer.png"
        }
        AnimatedImage {
            anchors.fill: parent
            visible: root.listening
            playing: visible
            source: root.images + "/AILogoOn_TopLayer.gif"
        }
        Image {
            anchors.fill: parent
            visible: !root.listening
            source: root.images + "/AILogoOff_3.png"
        }
    }
    Item {
        id: band
        x: 0
        width: Math.round(root.width * 3 / 4)
        height: Math.max(136, root.height / 10)
        y: root.height - height
        ShaderEffectSource {
            id: behind
            anchors.fill: parent
            visible: false
            sourceItem: backdrop
            sourceRect: Qt.rect(band.x, band.y, band.width, band.height)
            live: true
        }
        GaussianBlur {
            anchors.fill: parent
            source: behind
            deviation: 4
            radius: 8
            samples: 17
            // Blurred once, drawn from then on: a blur needs no work while its source stands still.
            cached: true
        }
    }
}
)";

// The floor, shown maximized like the program's window.
int runFloor(int argc, char** argv, int windowMs, const QString& picture, const QString& images)
{
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setTitle(QStringLiteral("floor"));
    view.setColor(QColor(0x18, 0x18, 0x18));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    QQmlComponent component(view.engine());
    component.setData(floorQml, QUrl());
    QObject* root = component.createWithInitialProperties(
        {{QStringLiteral("picture"), QUrl(picture)}, {QStringLiteral("images"), QUrl::fromLocalFile(images)}});
    if (!root) {
        std::fprintf(stderr, "idle_cost_timing: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    view.setContent(QUrl(), &component, root);
    view.resize(1280, 720);
    view.showMaximized();
    std::unique_ptr<StateSampler> sampler;
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* backdrop = view.rootObject()->childItems().value(0);
        if (!backdrop || backdrop->property("status").toInt() != 1 /* Image.Ready */) {
            return;
        }
        poll.stop();
        sampler = std::make_unique<StateSampler>(&view, windowMs,
            std::vector<Step>{{"listening", nullptr, nullptr},
                {"quiet", [&] { view.rootObject()->setProperty("listening", false); }, nullptr},
                {"paused", nullptr, nullptr}},
            [&] { view.close(); });
    });
    poll.start();
    return app.exec();
}

struct State {
    double cpuPerMinuteS = 0;
    double fps = 0;
};

struct Run {
    std::map<std::string, State> states;
    double rssMiB = 0;
    double anonMiB = 0;
    QString picture;
};

// The running PulseAudio server's address as PULSE_SERVER takes it, "" when none answers.
QString pulseServer()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    if (!pactl.waitForFinished(10000)) {
        return {};
    }
    for (const QByteArray& line : pactl.readAllStandardOutput().split('\n')) {
        if (line.startsWith("Server String: ")) {
            const QString server = QString::fromLocal8Bit(line.mid(15).trimmed());
            return server.startsWith(u'/') ? QStringLiteral("unix:") + server : server;
        }
    }
    return {};
}

// One process in the given role, with its data in a fresh folder (prepared by makeData).
std::optional<Run> runOnce(const QStringList& arguments, const std::function<QString()>& makeData, int windowMs)
{
    static const QString pulse = pulseServer();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString data = makeData();
    // No speech: the child is this program, so its data folder has this one's name.
    lumro::bench::blockSpeechModels(data + QStringLiteral("/data"), QCoreApplication::applicationName());
    // With its config folder elsewhere a PulseAudio client no longer finds the server: give it
    // the address, or the songs fail one after another instead of playing.
    if (!env.contains(QStringLiteral("PULSE_SERVER")) && !pulse.isEmpty()) {
        env.insert(QStringLiteral("PULSE_SERVER"), pulse);
    }
    env.insert(QStringLiteral("XDG_DATA_HOME"), data + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), data + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), data + QStringLiteral("/cache"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    QByteArray output;
    const QDeadlineTimer deadline(120000 + 3 * (windowMs + settleMs));
    while (!output.contains("memory ") && !deadline.hasExpired() && child.state() != QProcess::NotRunning) {
        child.waitForReadyRead(1000);
        output += child.readAllStandardOutput();
    }
    if (!child.waitForFinished(30000)) {
        child.kill();
        child.waitForFinished(5000);
    }
    output += child.readAllStandardOutput();
    Run run;
    for (const QByteArray& line : output.split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (w.size() == 8 && w[0] == "state") {
            const double seconds = w[7].toDouble();
            run.states[w[1].toStdString()] = {w[3].toDouble() / 1e3 / seconds * 60, w[5].toDouble() / seconds};
        } else if (w.size() == 7 && w[0] == "memory") {
            run.rssMiB = w[2].toDouble() / 1024;
            run.anonMiB = w[4].toDouble() / 1024;
        } else if (w.size() == 2 && w[0] == "picture") {
            run.picture = QString::fromUtf8(w[1]);
        }
    }
    if (run.states.size() != 3 || run.rssMiB <= 0) {
        std::fprintf(stderr, "idle_cost_timing: a run of %s failed (exit %d)\n%s\n", qPrintable(arguments.join(u' ')),
            child.exitCode(), output.constData());
        return std::nullopt;
    }
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    const QByteArray role = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (role == "--host" && argc > 2) {
        return runHost(argc, argv, QByteArray(argv[2]).toInt());
    }
    if (role == "--floor" && argc > 4) {
        return runFloor(argc, argv, QByteArray(argv[2]).toInt(), QString::fromUtf8(argv[3]), QString::fromLocal8Bit(argv[4]));
    }
    if (argc < 2 || role.startsWith("--")) {
        std::fprintf(stderr, "usage: idle_cost_timing BACKEND_DATA_DIR [ROUNDS] [SECONDS]\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QString backendData = QString::fromLocal8Bit(argv[1]);
    const int rounds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 3;
    const int windowMs = 1000 * (argc > 3 ? std::max(1, QByteArray(argv[3]).toInt()) : 20);
    const QString images = QCoreApplication::applicationDirPath() + QStringLiteral("/data/app_assets/assets/images");

    lumro::test::BackendProcess backend(backendData);
    if (!backend.start(LUMRO_BACKEND_PORT)) {
        std::fprintf(stderr, "idle_cost_timing: lumro-backend did not start on port %d\n%s\n", LUMRO_BACKEND_PORT,
            backend.log().constData());
        return 1;
    }
    const auto session = lumro::bench::keptSignIn(backend.base(), "idle@lumro.test", "idle-cost-timing");
    if (!session) {
        std::fprintf(stderr, "idle_cost_timing: no account on lumro-backend\n");
        return 1;
    }
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    const auto fresh = [&folders] {
        folders.push_back(std::make_unique<QTemporaryDir>());
        return folders.back()->path();
    };
    const auto signedIn = [&] {
        const QString folder = fresh();
        lumro::bench::writeKeptSignIn(folder + QStringLiteral("/data"), QStringLiteral(LUMRO_CLOUD_PROJECT_ID), *session);
        return folder;
    };

    std::map<std::string, std::vector<double>> figures;
    const auto keep = [&figures](const std::string& who, const Run& run) {
        for (const auto& [state, s] : run.states) {
            figures[who + ", " + state + ": CPU seconds per minute"].push_back(s.cpuPerMinuteS);
            figures[who + ", " + state + ": frames per second"].push_back(s.fps);
        }
        figures[who + ": resident memory (MiB)"].push_back(run.rssMiB);
        figures[who + ": of it anonymous (MiB)"].push_back(run.anonMiB);
    };
    for (int i = 0; i < rounds; ++i) {
        // A failed run (a loaded machine can stall a download past its limit) loses its pair only.
        const auto host = runOnce({QStringLiteral("--host"), QString::number(windowMs)}, signedIn, windowMs);
        const auto floor = host ? runOnce({QStringLiteral("--floor"), QString::number(windowMs), host->picture, images}, fresh, windowMs)
                                : std::nullopt;
        if (!floor) {
            std::printf("round %d of %d failed\n", i + 1, rounds);
            continue;
        }
        keep("lumro", *host);
        keep("floor", *floor);
        for (const char* state : {"listening", "quiet"}) {
            const double under = floor->states.at(state).cpuPerMinuteS;
            if (under > 0) {
                figures[std::string("ratio lumro / floor, ") + state + ": CPU"].push_back(host->states.at(state).cpuPerMinuteS / under);
            }
        }
        figures["ratio lumro / floor: resident memory"].push_back(host->rssMiB / floor->rssMiB);
        figures["ratio lumro / floor: anonymous memory"].push_back(host->anonMiB / floor->anonMiB);
        std::printf("round %d of %d: listening %.1f / %.1f CPU s per minute, %.1f / %.1f frames per second; not listening "
                    "%.1f / %.1f CPU s per minute, %.1f / %.1f frames per second; paused %.1f / %.1f frames per second; "
                    "%.0f / %.0f MiB resident (lumro / floor)\n",
            i + 1, rounds, host->states.at("listening").cpuPerMinuteS, floor->states.at("listening").cpuPerMinuteS,
            host->states.at("listening").fps, floor->states.at("listening").fps, host->states.at("quiet").cpuPerMinuteS,
            floor->states.at("quiet").cpuPerMinuteS, host->states.at("quiet").fps, floor->states.at("quiet").fps,
            host->states.at("paused").fps, floor->states.at("paused").fps, host->rssMiB, floor->rssMiB);
        std::fflush(stdout);
    }
    for (const auto& [what, values] : figures) {
        lumro::bench::report(what, values, "");
    }
    return figures.empty() ? 1 : 0;
}
