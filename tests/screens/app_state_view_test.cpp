// AppState on screen: a QML view bound to a few of the singleton AppState's properties
// follows AppState's values as engine messages arrive over the bridge; a message that
// changes nothing notifies nothing.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/app_state_view.h"
#include "app/platform/image_cache.h"
#include "app/services/backend_functions.h"
#include "app/services/foreground_task_service.h"
#include "app/services/room_service.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/run_task.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

// Feeds engine messages into an AppState and checks what comes out the other side, either as text
// in QML or as change signals of its view. The first test takes the whole path: the bridge's data
// stream, the handler, AppState, the view installed as the instance, and then the bindings below,
// read back by object name. The second skips the bridge and the window and counts signals. Both
// tests make their own AppState and view on top of the fakes the test object holds. The instance
// has to be installed before the QML loads and taken out before the view goes.
const QByteArray kView = R"(
    import QtQuick
    import Lumro.App
    Column {
        Text { objectName: "mood"; text: "mood " + AppState.mood }
        Text { objectName: "location"; text: "location " + AppState.location }
        Text { objectName: "song"; text: AppState.song.length > 0 ? "song " + AppState.song : "no song" }
        Text { objectName: "listening"; text: AppState.listening ? "listening" : "not listening" }
        Text { objectName: "ready"; text: AppState.ready ? "ready" : "not ready" }
        Text { objectName: "volume"; text: "music " + Math.round(AppState.musicVolume * 100) }
        Text {
            objectName: "progress"
            text: AppState.asrProgress === undefined ? "no progress" : "progress " + Math.round(AppState.asrProgress * 100)
        }
    }
)";

// A name that isn't found gives "<missing>", so a renamed item fails the comparison with a
// readable text instead of crashing on null.
QString shown(QQuickItem* root, const char* name)
{
    auto* item = root->findChild<QQuickItem*>(QString::fromLatin1(name));
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

} // namespace

class AppStateViewTest : public QObject {
    Q_OBJECT

private:
    // Made before the harness: what a screen shows outlives it.
    QTemporaryDir _cacheDir;
    test::FakeCloud _cloud;
    test::FakeHttpClient _http;
    // The order of these members matters: this one takes _http by reference, _rooms takes it and
    // the clock, and _bridge takes _images. Members are built from top to bottom, so moving one
    // above what it refers to would hand out a reference to an object not yet built.
    BackendFunctions _functions{QStringLiteral("http://backend"), _http};
    VirtualClock _clock;
    RoomService _rooms{_cloud.auth, _cloud.documents, _functions, _clock};
    test::FakeTaskMessageSender _sender;
    ImageCache _images{_cacheDir.path(), ImageCache::kDefaultMaxBytes, nullptr};
    ForegroundTaskService _bridge{TaskBridgeSources{}, _images};

    // An engine message, sent from the engine's end of the bridge.
    void fromEngine(const char* message) { _bridge.backgroundService().dataStream().send(Value::parse(message)); }

private Q_SLOTS:
    void boundPropertiesFollowEngineMessages()
    {
        AppState state{_sender, _rooms, nullptr, _clock};
        AppStateView view(state);
        AppStateView::setInstance(&view);
        // The bridge gets its handler before any message is sent. The handler holds state by
        // reference, so state has to outlive the deliveries.
        test::runTask(_bridge.init([&state](const Value& message) { state.handleTaskData(message); }));

        test::ScreenHarness harness;
        QQuickItem* root = harness.showQml(kView);
        QVERIFY(root);
        // These texts come from AppState's starting values: a volume of 0.75 shows as 75, and a
        // progress without a value reaches QML as undefined.
        QCOMPARE(shown(root, "mood"), QStringLiteral("mood Casual"));
        QCOMPARE(shown(root, "location"), QStringLiteral("location No Location"));
        QCOMPARE(shown(root, "song"), QStringLiteral("no song"));
        QCOMPARE(shown(root, "listening"), QStringLiteral("not listening"));
        QCOMPARE(shown(root, "ready"), QStringLiteral("not ready"));
        QCOMPARE(shown(root, "volume"), QStringLiteral("music 75"));
        QCOMPARE(shown(root, "progress"), QStringLiteral("no progress"));

        // The messages go out back to back with no turn of the event loop between them. Moods and
        // locations travel as numbers: 2 shows as Fighting, 18 as Tavern.
        fromEngine(R"({"ready": true})");
        fromEngine(R"({"mood": 2})");
        fromEngine(R"({"location": 18})");
        fromEngine(R"({"song": "Harbour Lights", "songPath": "music/harbour.ogg"})");
        fromEngine(R"({"isListening": true})");
        fromEngine(R"({"musicVolume": 0.3})");
        fromEngine(R"({"asrProgress": 0.42})");
        // Delivery comes after the sender's step, never inside the send.
        QCOMPARE(shown(root, "mood"), QStringLiteral("mood Casual"));
        // Progress was sent last, so once it shows, the earlier messages have been handled too and
        // the rest can be compared without waiting.
        QTRY_COMPARE(shown(root, "progress"), QStringLiteral("progress 42"));
        QCOMPARE(shown(root, "ready"), QStringLiteral("ready"));
        QCOMPARE(shown(root, "mood"), QStringLiteral("mood Fighting"));
        QCOMPARE(shown(root, "location"), QStringLiteral("location Tavern"));
        QCOMPARE(shown(root, "song"), QStringLiteral("song Harbour Lights"));
        QCOMPARE(shown(root, "listening"), QStringLiteral("listening"));
        QCOMPARE(shown(root, "volume"), QStringLiteral("music 30"));

        // The models become ready: the progress clears; a song of null shows none.
        fromEngine(R"({"asrReady": true})");
        fromEngine(R"({"song": null})");
        fromEngine(R"({"isListening": false})");
        // Again the wait is for the message sent last; the two before it are then checked at once.
        QTRY_COMPARE(shown(root, "listening"), QStringLiteral("not listening"));
        QCOMPARE(shown(root, "progress"), QStringLiteral("no progress"));
        QCOMPARE(shown(root, "song"), QStringLiteral("no song"));
        // The view is a local, so the instance is cleared before it is destroyed.
        AppStateView::setInstance(nullptr);
    }

    void onlyRealChangesNotify()
    {
        AppState state{_sender, _rooms, nullptr, _clock};
        AppStateView view(state);
        QSignalSpy mood(&view, &AppStateView::moodChanged);
        QSignalSpy scene(&view, &AppStateView::sceneChanged);
        QSignalSpy volume(&view, &AppStateView::musicVolumeChanged);
        // Calling the handler directly makes the signals fire within the call, so the counts can
        // be read with no waiting.
        state.handleTaskData(Value::parse(R"({"mood": 0})")); // Casual already
        // 0.75 is the volume AppState starts with, so this is no change.
        state.handleTaskData(Value::parse(R"({"musicVolume": 0.75})"));
        QCOMPARE(mood.count(), 0);
        QCOMPARE(volume.count(), 0);
        state.handleTaskData(Value::parse(R"({"mood": 4})"));
        // The same mood twice must count once: the first 4 moves Casual to Ominous, the second
        // finds it there already.
        state.handleTaskData(Value::parse(R"({"mood": 4})"));
        QCOMPARE(mood.count(), 1);
        QCOMPARE(view.mood(), QStringLiteral("Ominous"));
        state.handleTaskData(Value::parse(R"({"scene": {"name": "Haunted Crypt"}})"));
        QCOMPARE(scene.count(), 1);
        QCOMPARE(view.sceneName(), QStringLiteral("Haunted Crypt"));
    }
};

} // namespace lumro

QTEST_MAIN(lumro::AppStateViewTest)
#include "app_state_view_test.moc"
