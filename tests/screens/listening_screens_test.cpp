// The listening button, the transcript strip and the control band on screen: each state of
// the strip, transcripts with markup shown as text, the button's taps, the band's columns
// and controls. With LUMRO_SHOTS_DIR set, each state is saved as a picture.
#include <cmath>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "app/app_state.h"
#include "app/platform/event_loop.h"
#include "app/services/backend_functions.h"
#include "app/services/room_service.h"
#include "app/widgets/control_panel/control_panel_widget_web.h"
#include "tests/support/fake_audio_recorder.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

using test::findNamed;
using test::shown;

// A stage as the home page lays it out: a busy backdrop (so the band's blur shows), the
// strip on a darkened band at the top, the button in the middle at 1.5 times its size and
// the band along the bottom in its area.
const QByteArray kStage = R"(
import QtQuick
import Lumro.App

Item {
    id: stage
    required property int areaHeight
    required property color paletteColor

    Item {
        id: backdrop
        anchors.fill: parent
        Rectangle {
            anchors.fill: parent
            gradient: Gradient {
                GradientStop { position: 0.0; color: "#1d2b3a" }
                GradientStop { position: 0.6; color: "#3c5a4a" }
                GradientStop { position: 1.0; color: "#a8743c" }
            }
        }
        Repeater {
            model: 24
            Rectangle {
                required property int index
                x: (index * 97) % stage.width
                y: stage.height - 40 - (index * 53) % 220
                width: 14 + (index * 7) % 30
                height: width
                radius: width / 2
                color: index % 3 === 0 ? "#f2d16b" : index % 3 === 1 ? "#e86f51" : "#ffffff"
                opacity: 0.85
            }
        }
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        height: strip.height
        color: Qt.rgba(0, 0, 0, 0.45)
    }
    SpeechRecognitionWidget {
        id: strip
        anchors.left: parent.left
        anchors.right: parent.right
    }
    LumroButton {
        anchors.centerIn: parent
        scale: 1.5
    }
    ControlPanelWidgetWeb {
        objectName: "panel"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: stage.areaHeight
        backdrop: backdrop
        paletteColor: stage.paletteColor
    }
}
)";

// The band alone over a plain backdrop of one colour.
const QByteArray kPlainBand = R"(
import QtQuick
import Lumro.App

Item {
    required property int areaHeight
    required property color backdropColor
    required property color paletteColor

    Rectangle {
        id: backdrop
        anchors.fill: parent
        color: parent.backdropColor
    }
    ControlPanelWidgetWeb {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: parent.areaHeight
        backdrop: backdrop
        paletteColor: parent.paletteColor
    }
}
)";

// The relative luminance of a colour on the sRGB scale.
double luminance(QColor c)
{
    // Undoes the sRGB gamma, so that the weights below apply to linear light. A channel of 0.5
    // becomes ((0.5 + 0.055) / 1.055) ^ 2.4, about 0.21; values near black lie on the straight
    // part of the curve and are just divided.
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so black gives 0 and white gives 1. The picture credit test relies
    // on that range for the start values of its search.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Messages are compared as parsed values in sent(), so the spacing inside a literal makes no
// difference there.
Value json(const char* text)
{
    return Value::parse(text);
}

} // namespace

// Messages from the engine go in through handleTaskData, room changes through the notifiers of
// _rooms, and what the app sends out collects in _sender->sent. The QML gets no state passed in:
// init() publishes the state and the room service as instances before a test builds its stage.
class ListeningScreensTest : public QObject {
    Q_OBJECT

private:
    // The order of these fields matters: _functions is built on *_http, _rooms on _cloud and
    // *_functions, _state on *_sender and *_rooms. Members are destroyed from the last to the
    // first, so the users go before what they refer to, the same order cleanup() follows.
    std::unique_ptr<test::FakeCloud> _cloud;
    std::unique_ptr<test::FakeHttpClient> _http;
    std::unique_ptr<BackendFunctions> _functions;
    std::unique_ptr<RoomService> _rooms;
    std::unique_ptr<test::FakeTaskMessageSender> _sender;
    // Shared, because the state receives this same recorder from its makeRecorder callback while
    // the test keeps a handle to make a call fail or to ask whether it is recording.
    std::shared_ptr<test::FakeAudioRecorder> _recorder;
    std::unique_ptr<AppState> _state;

    // Returns the root item, which the tests check for null before they search in it. The harness
    // has to outlive the use of that item.
    QQuickItem* showStage(test::ScreenHarness& harness, QColor palette = QColor(0x2f, 0x5d, 0x7c))
    {
        // The band's area is worked out from the height of the harness window, so the window must
        // already have its size here.
        const int area = ControlPanelModel::areaHeight(harness.window().height());
        return harness.showQml(kStage, {{QStringLiteral("areaHeight"), area}, {QStringLiteral("paletteColor"), palette}});
    }

    // Delivers one final transcript, shaped as {"decoded": {"transcript": ..., "isFinal": true}},
    // then lets queued work run so that the caller can look at the result at once.
    void hear(const QString& text)
    {
        // Built field by field instead of parsed from a string, so a text with quotes, such as the
        // markup in the test below, needs no escaping.
        Value payload = Value::object();
        payload["transcript"] = text.toStdString();
        payload["isFinal"] = true;
        Value message = Value::object();
        message["decoded"] = payload;
        _state->handleTaskData(message);
        drainEventLoop();
    }

    // Compares whole messages, so one with an extra field does not count as a match. The search
    // covers all that was sent since init() or since the test last cleared the list.
    bool sent(const char* message) const
    {
        const Value wanted = json(message);
        for (const Value& m : _sender->sent) {
            if (m == wanted) {
                return true;
            }
        }
        return false;
    }

    // Counts instead of just finding, so a test can require exactly one intent after two taps. The
    // other fields of the intent are not looked at.
    int intentsOfType(const char* type) const
    {
        int n = 0;
        for (const Value& m : _sender->sent) {
            // The key is tested before it is read, because the list also holds messages of other
            // kinds, such as "listen" or "setMusicVolume".
            if (m.contains("playbackIntent") && m["playbackIntent"]["type"] == type) {
                ++n;
            }
        }
        return n;
    }

    // Ann has the id u1 that init() signs in, so she is the local user and Bo is the other one.
    // Just the notifiers are set; no room is created or joined through the fake cloud.
    void enterRoomAsGuest()
    {
        RoomMembers members;
        RoomMember ann;
        ann.userId = QStringLiteral("u1");
        ann.displayName = QStringLiteral("Ann");
        ann.color = 0xFFE53935;
        RoomMember bo;
        bo.userId = QStringLiteral("u2");
        bo.displayName = QStringLiteral("Bo");
        bo.color = 0xFF1E88E5;
        members.insert(QStringLiteral("u2"), bo);
        members.insert(QStringLiteral("u1"), ann);
        // The members go in before the room flag, so whoever reacts to the flag already finds both
        // of them.
        _rooms->membersNotifier.set(members);
        _rooms->isInRoomNotifier.set(true);
    }

private Q_SLOTS:
    // Qt Test runs this before each test function and again for each data row, so no row sees the
    // messages or room members of an earlier one.
    void init()
    {
        _cloud = std::make_unique<test::FakeCloud>();
        // Signed in before the room service is built on this auth object. The id must stay the
        // same as Ann's in enterRoomAsGuest().
        _cloud->auth.signInAs(CloudUser{QStringLiteral("u1"), QStringLiteral("ann@example.com"), {}});
        _http = std::make_unique<test::FakeHttpClient>();
        _functions = std::make_unique<BackendFunctions>(QStringLiteral("http://backend"), *_http);
        _rooms = std::make_unique<RoomService>(_cloud->auth, _cloud->documents, *_functions, Clock::system());
        _sender = std::make_unique<test::FakeTaskMessageSender>();
        _recorder = std::make_shared<test::FakeAudioRecorder>();
        // The callback captures its own copy of the shared pointer and hands out the same fake on
        // each call, so a failure set on _recorder reaches the recorder the state uses.
        _state = std::make_unique<AppState>(*_sender, *_rooms, nullptr, Clock::system(),
            AppStateDevices{.makeRecorder = [recorder = _recorder] { return recorder; }});
        // The instances are plain pointers to objects this fixture owns, so cleanup() has to take
        // them back before it destroys those objects.
        RoomService::setInstance(_rooms.get());
        AppState::setInstance(_state.get());
        // Runs what the constructors may have queued, so that it does not mix with the first
        // messages of the test.
        drainEventLoop();
    }

    // Qt Test also runs this after a failed check, which returns early from the test function, so
    // the teardown is not left to the tests.
    void cleanup()
    {
        // Drained while the objects still exist: a queued callback that ran after the resets below
        // could reach a destroyed state or service.
        drainEventLoop();
        AppState::setInstance(nullptr);
        RoomService::setInstance(nullptr);
        // Taken down in the reverse of the order in init(), since the state refers to the sender
        // and the rooms, and the rooms to the functions and the cloud.
        _state.reset();
        _recorder.reset();
        _sender.reset();
        _rooms.reset();
        _functions.reset();
        _http.reset();
        _cloud.reset();
    }

    // stateName picks the messages the test feeds in, and shows is the object name of the one view
    // that must then be visible.
    void theStripShowsEachState_data()
    {
        QTest::addColumn<QString>("stateName");
        QTest::addColumn<QString>("shows");
        QTest::newRow("idle") << "idle"
                              << "asr-preparing";
        QTest::newRow("preparing with progress") << "progress"
                                                 << "asr-preparing";
        QTest::newRow("listening with lines") << "lines"
                                              << "asr-lines";
        QTest::newRow("failure") << "failed"
                                 << "asr-failed";
        QTest::newRow("room view") << "room"
                                   << "asr-room";
    }

    void theStripShowsEachState()
    {
        // The messages go in before the stage is built, so this also checks that the strip starts
        // out right from a state that is already set. The "idle" row matches no branch and keeps
        // the state as init() left it.
        QFETCH(QString, stateName);
        QFETCH(QString, shows);
        if (stateName == QLatin1String("progress")) {
            _state->handleTaskData(json(R"({"asrProgress": 0.42})"));
        } else if (stateName == QLatin1String("lines")) {
            _state->handleTaskData(json(R"({"ready": true})"));
            _state->handleTaskData(json(R"({"asrReady": true})"));
            _state->handleTaskData(json(R"({"isListening": true})"));
            _state->handleTaskData(json(R"({"asrProcessing": true})"));
        } else if (stateName == QLatin1String("failed")) {
            _state->handleTaskData(json(R"({"asrFailed": true})"));
        } else if (stateName == QLatin1String("room")) {
            _state->handleTaskData(json(R"({"ready": true})"));
            _state->handleTaskData(json(R"({"asrReady": true})"));
            enterRoomAsGuest();
            // x9 is not among the room members, so the name shown for that line can come just from
            // the transcript itself. Ann and Bo are members.
            _rooms->transcriptsNotifier.set({RoomTranscript{"d1", "u2", "Bo", "We should rest at the campfire."},
                RoomTranscript{"d2", "u1", "Ann", "Agreed, I'll take the first watch."},
                RoomTranscript{"d3", "x9", "Stranger", "You hear wolves howling in the distance."}});
            _state->handleTaskData(json(R"({"asrProcessing": true})"));
        }
        test::ScreenHarness harness;
        QQuickItem* stage = showStage(harness);
        QVERIFY(stage);
        if (stateName == QLatin1String("lines")) {
            // The strip keeps what it hears from its creation on.
            for (const char* text :
                {"The door creaks open and a cold wind blows out of the crypt.", "Everyone roll for initiative!",
                    "I draw my sword and step in front of the others.", "Wait, is that a lantern moving down there?"}) {
                hear(QString::fromLatin1(text));
            }
            harness.waitForFrame();
        }
        // Goes through all five views, including the no-microphone one that no row expects, so a
        // second view showing at the same time fails as well as a missing one.
        for (const char* name : {"asr-preparing", "asr-lines", "asr-failed", "asr-room", "asr-no-microphone"}) {
            QCOMPARE(findNamed(stage, QString::fromLatin1(name))->isVisible(), shows == QLatin1String(name));
        }
        if (stateName == QLatin1String("progress")) {
            // Once the engine reports a fraction the bar turns from indeterminate to determinate
            // and shows that fraction unscaled: 0.42 stays 0.42. The "idle" row below checks the
            // other case.
            QCOMPARE(findNamed(stage, QStringLiteral("asr-progress"))->property("indeterminate").toBool(), false);
            QCOMPARE(findNamed(stage, QStringLiteral("asr-progress"))->property("value").toDouble(), 0.42);
        }
        if (stateName == QLatin1String("idle")) {
            QVERIFY(harness.findText(QStringLiteral("Preparing Speech Recognition...")));
            QCOMPARE(findNamed(stage, QStringLiteral("asr-progress"))->property("indeterminate").toBool(), true);
        }
        if (stateName == QLatin1String("failed")) {
            QVERIFY(harness.findText(QStringLiteral("Speech Recognition failed to load, please contact support")));
        }
        if (stateName == QLatin1String("lines")) {
            QVERIFY(harness.findText(QStringLiteral("Everyone roll for initiative!")));
            // The search starts inside the view, because both asr-lines and asr-room hold an item
            // named "ellipsis"; a search from the stage could find the wrong one.
            QVERIFY(shown(findNamed(findNamed(stage, QStringLiteral("asr-lines")), QStringLiteral("ellipsis"))));
        }
        if (stateName == QLatin1String("room")) {
            QVERIFY(harness.findText(QStringLiteral("Stranger: ")));
            QVERIFY(harness.findText(QStringLiteral("Ann: ")));
            QVERIFY(shown(findNamed(findNamed(stage, QStringLiteral("asr-room")), QStringLiteral("ellipsis"))));
        }
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("strip-") + stateName);
    }

    void transcriptsWithMarkupShowAsText()
    {
        // Holds tags, an entity and an image, so a format that interprets markup would change the
        // text or try to load a picture.
        const QString markup = QStringLiteral("<b>loud</b> &amp; <i>clear</i> <img src=\"x.png\">");
        _state->handleTaskData(json(R"({"asrReady": true})"));
        test::ScreenHarness harness;
        QQuickItem* stage = showStage(harness);
        QVERIFY(stage);
        hear(markup);
        harness.waitForFrame();
        // The text property keeps its raw string whatever the format is, so finding the string
        // proves little alone. The format is checked too, and a content width above zero shows
        // that something was laid out.
        QQuickItem* solo = harness.findText(markup);
        QVERIFY(solo);
        QCOMPARE(solo->property("textFormat").toInt(), 0); // Text.PlainText
        QVERIFY(solo->property("contentWidth").toDouble() > 0);

        enterRoomAsGuest();
        _rooms->transcriptsNotifier.set({RoomTranscript{"d1", "u2", "<font color='red'>Bo</font>", markup}});
        // This is a copy, and so is bo below: the changed member must be inserted again under its
        // id and the whole map set, or the notifier would keep the old name.
        RoomMembers members = _rooms->membersNotifier.value();
        RoomMember bo = *members.find(QStringLiteral("u2"));
        bo.displayName = QStringLiteral("<u>Bo</u>");
        members.insert(QStringLiteral("u2"), bo);
        _rooms->membersNotifier.set(members);
        harness.waitForFrame();
        QQuickItem* room = findNamed(stage, QStringLiteral("asr-room"));
        // Searched inside the room view, since the same markup was also heard by the solo strip
        // earlier in this test.
        QQuickItem* text = harness.findText(markup, room);
        QVERIFY(text);
        QCOMPARE(text->property("textFormat").toInt(), 0);
        // The transcript carries "<font color='red'>Bo</font>", the member entry "<u>Bo</u>". For
        // someone in the room the member's current name wins over the one stored with the line.
        QQuickItem* name = harness.findText(QStringLiteral("<u>Bo</u>: "), room);
        QVERIFY(name);
        QCOMPARE(name->property("textFormat").toInt(), 0);
        harness.saveShot(QStringLiteral("strip-markup-room"));
    }

    void theListeningButtonWaitsForTheEngineThenSwitches()
    {
        test::ScreenHarness harness;
        QQuickItem* stage = showStage(harness);
        QVERIFY(stage);
        // Without a "ready" message the button shows its progress state, and a tap in that state
        // must not ask the engine to listen.
        QVERIFY(shown(findNamed(stage, QStringLiteral("listening-progress"))));
        harness.click(findNamed(stage, QStringLiteral("listening-progress")));
        drainEventLoop();
        QVERIFY(!sent(R"({"listen": true})"));
        harness.saveShot(QStringLiteral("button-not-ready"));

        _state->handleTaskData(json(R"({"ready": true})"));
        // Retried, because the button may change over several frames; the macro keeps the event
        // loop running until the check holds or its time is up.
        QTRY_VERIFY(shown(findNamed(stage, QStringLiteral("listening-off"))));
        QVERIFY(!shown(findNamed(stage, QStringLiteral("listening-progress"))));
        harness.saveShot(QStringLiteral("button-off"));
        harness.click(findNamed(stage, QStringLiteral("listening-off")));
        drainEventLoop();
        QVERIFY(sent(R"({"listen": true})"));
        QTRY_VERIFY(shown(findNamed(stage, QStringLiteral("listening-on"))));
        // Gives the button time to settle for the picture; the checks do not depend on this wait.
        QTest::qWait(300);
        harness.saveShot(QStringLiteral("button-on"));
        harness.click(findNamed(stage, QStringLiteral("listening-on")));
        drainEventLoop();
        // The test never answers with an "isListening" message, so the flag checked next has to be
        // cleared by the tap itself and not by an echo from the engine.
        QVERIFY(sent(R"({"stopListening": true})"));
        QVERIFY(!_state->isListeningNotifier.value());
    }

    void listeningWithoutAMicrophoneShowsOffAndSaysSo()
    {
        // Created before the first message, so the log check further down covers the whole test up
        // to that point.
        test::LogCapture logs;
        _state->handleTaskData(json(R"({"ready": true})"));
        _state->handleTaskData(json(R"({"asrReady": true})"));
        test::ScreenHarness harness;
        QQuickItem* stage = showStage(harness);
        QVERIFY(stage);
        // Heard once the strip exists, so there is a line that must vanish behind the microphone
        // notice and return later.
        hear(QStringLiteral("Earlier words"));
        QTRY_VERIFY(shown(findNamed(stage, QStringLiteral("listening-off"))));

        // What the recorder answers on a machine without any input device.
        _recorder->gate.failNext(QStringLiteral("startStream"), QStringLiteral("[no_device] no audio input device"));
        harness.click(findNamed(stage, QStringLiteral("listening-off")));
        drainEventLoop();
        // The failed start has to leave the state off; the button then shows off again, and the
        // notice takes the place of the lines.
        QVERIFY(!_state->isListeningNotifier.value());
        QTRY_VERIFY(shown(findNamed(stage, QStringLiteral("asr-no-microphone"))));
        QVERIFY(shown(findNamed(stage, QStringLiteral("listening-off"))));
        QVERIFY(!shown(findNamed(stage, QStringLiteral("listening-on"))));
        QVERIFY(!shown(findNamed(stage, QStringLiteral("asr-lines"))));
        // The engine must not be told to listen when the recorder did not start, or it would wait
        // for sound that never comes.
        QVERIFY(!sent(R"({"listen": true})"));
        // The recorder's error must be handled on the way to the notice. If it escaped, the screen
        // could still look right while the log held an uncaught error.
        for (const QString& line : logs.lines) {
            QVERIFY2(!line.startsWith(QLatin1String("Uncaught error")), qPrintable(line));
        }
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("strip-no-microphone"));

        // A device is there now: the next tap listens, and the kept lines come back.
        harness.click(findNamed(stage, QStringLiteral("listening-off")));
        drainEventLoop();
        // failNext applied to the one call, so this tap starts the stream with no further setup,
        // and the message that was held back before is now sent.
        QVERIFY(sent(R"({"listen": true})"));
        QTRY_VERIFY(shown(findNamed(stage, QStringLiteral("listening-on"))));
        QVERIFY(_recorder->isRecording());
        QTRY_VERIFY(!shown(findNamed(stage, QStringLiteral("asr-no-microphone"))));
        QVERIFY(harness.findText(QStringLiteral("Earlier words")));
    }

    void theBandShowsItsColumnsAndDrivesTheAppState()
    {
        // The messages arrive before the stage exists, so the band has to pick up the song,
        // credit, mood, location and scene from the state at creation.
        _state->handleTaskData(json(R"({"musicPlayerState": 2})"));
        _state->handleTaskData(json(R"({"song": "Embers of the Old Road | The Lantern Trio"})"));
        _state->handleTaskData(json(R"({"image": {"path": "assets/images/Cave.png", "credit": "Painted by K. Moss"}})"));
        _state->handleTaskData(json(R"({"mood": 4})"));
        _state->handleTaskData(json(R"({"location": 3})"));
        _state->handleTaskData(json(R"({"scene": {"name": "Crypt Delve"}})"));
        test::ScreenHarness harness;
        QQuickItem* stage = showStage(harness);
        QVERIFY(stage);
        // Mood 4 reads "Ominous" and location 3 reads "Cave". The scene part comes last and is
        // left out when there is no scene, as theBandWithoutAPaletteAndTheSongLoading() expects.
        QVERIFY(harness.findText(QStringLiteral("Mood: Ominous | Location: Cave | Scene: Crypt Delve")));
        QVERIFY(harness.findText(QStringLiteral("Embers of the Old Road | The Lantern Trio")));
        QVERIFY(harness.findText(QStringLiteral("Painted by K. Moss")));
        QVERIFY(shown(findNamed(stage, QStringLiteral("playpause-icon-pause"))));
        QQuickItem* band = findNamed(stage, QStringLiteral("control-band"));
        // The item's height includes its bulge, so that is taken off first; the rest must be 132.
        QCOMPARE(band->height() - band->property("bulge").toDouble(), 132.0);
        harness.saveShot(QStringLiteral("band"));

        // Next twice in quick succession: one skip.
        harness.click(findNamed(stage, QStringLiteral("next-button")));
        harness.click(findNamed(stage, QStringLiteral("next-button")));
        // Tapped straight after the two next taps, with the event loop not drained in between:
        // merging the repeated skip must not swallow a tap on another button.
        harness.click(findNamed(stage, QStringLiteral("playpause-area")));
        drainEventLoop();
        QCOMPARE(intentsOfType("skipNext"), 1);
        QCOMPARE(intentsOfType("pause"), 1);

        // A "next" room action in flight: the spinner on next.
        _state->playbackPendingActionNotifier().set(QStringLiteral("next"));
        // The action is set before the flag, so that when the flag turns on it is already known
        // which button gets the spinner.
        _state->playbackPendingNotifier.set(true);
        QTRY_COMPARE(findNamed(stage, QStringLiteral("next-pending"))->opacity(), 1.0);
        QCOMPARE(findNamed(stage, QStringLiteral("next-icon"))->opacity(), 0.0);
        harness.saveShot(QStringLiteral("band-next-in-flight"));
        // The flag stays on and just the action changes, so the spinner has to move from next to
        // play and pause.
        _state->playbackPendingActionNotifier().set(QStringLiteral("toggle"));
        QTRY_COMPARE(findNamed(stage, QStringLiteral("playpause-pending"))->opacity(), 1.0);
        // Compared with "below 1" and not with 0, because the old spinner may still be fading out
        // when the new one reaches full opacity.
        QCOMPARE(findNamed(stage, QStringLiteral("next-pending"))->opacity() < 1.0, true);
        _state->playbackPendingNotifier.set(false);
        QTRY_COMPARE(findNamed(stage, QStringLiteral("playpause-icon-pause"))->opacity(), 1.0);

        // A guest without control sees no transport; granted control brings it back.
        _rooms->isInRoomNotifier.set(true);
        // The room flag is enough here, since this part does not look at members or names. With
        // collaborative control off, the transport column must go.
        harness.waitForFrame();
        QVERIFY(!findNamed(stage, QStringLiteral("transport-column"))->isVisible());
        harness.saveShot(QStringLiteral("band-guest"));
        _rooms->collaborativeControlNotifier.set(true);
        QVERIFY(findNamed(stage, QStringLiteral("transport-column"))->isVisible());

        // Disabled (a pending change shows): the controls are inert.
        _sender->sent.clear();
        // Disabling a Qt Quick item also disables its children, so the next button takes no mouse
        // input although nothing was set on it directly.
        findNamed(stage, QStringLiteral("panel"))->setEnabled(false);
        // Puts over half a second between this tap and the earlier next taps, so that a missing
        // skip comes from the disabled panel and not from the merging of quick taps.
        QTest::qWait(600);
        harness.click(findNamed(stage, QStringLiteral("next-button")));
        drainEventLoop();
        QCOMPARE(intentsOfType("skipNext"), 0);
    }

    // At the window's default size the band's first column gives the sliders about 300 px, so
    // a label has some 60: "Music" fits, "Ambience" runs on to the slider's gap, fading out
    // (no ellipsis, no second line).
    void aVolumeLabelTooLongForItsFifthFadesOut()
    {
        // White text on black lets a pixel's lightness serve as a measure of how much of the label
        // is drawn there.
        test::ScreenHarness harness(QSize(400, 120));
        QQuickItem* root = harness.showQml(R"(
import QtQuick
import Lumro.App

Rectangle {
    color: "black"
    VolumeSliders { x: 20; y: 40; width: 300 }
}
)");
        QVERIFY(root);
        // One picture serves all the measurements below. They read image pixels at scene
        // coordinates, so they count on one image pixel for each scene unit.
        const QImage shot = harness.grab();
        harness.saveShot(QStringLiteral("volume-labels"));
        // The label's box: from the row's left edge to 8 before its slider.
        const auto box = [&](const char* name) {
            QQuickItem* slider = findNamed(root, QString::fromLatin1(name) + QStringLiteral("-slider"));
            const QRectF row = slider->parentItem()->mapRectToScene(QRectF(0, 0, slider->parentItem()->width(),
                slider->parentItem()->height()));
            const QRectF s = slider->mapRectToScene(QRectF(0, 0, slider->width(), slider->height()));
            // This form of QRect takes both corners as inclusive, hence the 9 and the 1. With the
            // row at 20 and the slider at 88 the box runs from 20 to 79, 60 wide, and leaves out
            // the 8 columns of the gap.
            return QRect(QPoint(qRound(row.left()), qRound(row.top())),
                QPoint(qRound(s.left()) - 9, qRound(row.bottom()) - 1));
        };
        // The brightest pixel of the columns [from, to) of the box.
        const auto brightest = [&](const QRect& r, int from, int to) {
            // The columns count from the box's left edge, and lightness runs from 0 to 255.
            // Columns with nothing drawn on the black ground give 0.
            int most = 0;
            for (int x = r.left() + from; x < r.left() + to; ++x) {
                for (int y = r.top(); y <= r.bottom(); ++y) {
                    most = std::max(most, shot.pixelColor(x, y).lightness());
                }
            }
            return most;
        };
        const QRect ambience = box("Ambience");
        // Checks the layout first: with another label width the fade checks below would measure
        // something else, and the message gives the actual width.
        QVERIFY2(ambience.width() > 40 && ambience.width() < 80, qPrintable(QString::number(ambience.width())));
        // For a box 60 wide the lead is columns 0 to 29 and the tail columns 54 to 59.
        const int lead = brightest(ambience, 0, ambience.width() / 2);
        const int tail = brightest(ambience, ambience.width() - 6, ambience.width());
        QVERIFY2(lead > 200, qPrintable(QString::number(lead)));
        // A label cut short or wrapped would leave the last columns dark, so some light has to
        // reach them.
        QVERIFY2(tail > 10, qPrintable(QStringLiteral("nothing reaches the edge: %1").arg(tail)));
        // Multiplied before dividing, since 6 / 10 alone is 0 in integers. With a lead of 240 the
        // tail must stay below 144.
        QVERIFY2(tail < lead * 6 / 10, qPrintable(QStringLiteral("not faded: %1 of %2").arg(tail).arg(lead)));
        // "Music" fits: nothing at its box's end.
        const QRect music = box("Music");
        QCOMPARE(brightest(music, music.width() - 6, music.width()), 0);
    }

    // Each row pairs a backdrop with a palette of similar lightness, so both influences pull the
    // band the same way; the last column picks the check at the end of the test.
    void thePictureCreditReadsOnLightAndDarkBands_data()
    {
        QTest::addColumn<QColor>("backdrop");
        QTest::addColumn<QColor>("palette");
        QTest::addColumn<bool>("light");
        QTest::newRow("light") << QColor(0xf2, 0xee, 0xe4) << QColor(0xd9, 0xc8, 0xa0) << true;
        QTest::newRow("dark") << QColor(0x10, 0x16, 0x20) << QColor(0x2f, 0x3d, 0x5c) << false;
    }

    // On a light band the credit stands out from what is right around it; on a dark band it
    // still reads as white at half opacity over the band.
    void thePictureCreditReadsOnLightAndDarkBands()
    {
        QFETCH(QColor, backdrop);
        QFETCH(QColor, palette);
        QFETCH(bool, light);
        _state->handleTaskData(json(R"({"image": {"path": "assets/images/Cave.png", "credit": "Painted by K. Moss"}})"));
        test::ScreenHarness harness;
        QQuickItem* root = harness.showQml(kPlainBand,
            {{QStringLiteral("areaHeight"), ControlPanelModel::areaHeight(harness.window().height())},
                {QStringLiteral("backdropColor"), backdrop}, {QStringLiteral("paletteColor"), palette}});
        QVERIFY(root);
        QQuickItem* credit = findNamed(root, QStringLiteral("image-credit"));
        // Checked before the pixels are measured, so a missing credit fails here and not as an odd
        // contrast value.
        QCOMPARE(credit->property("text").toString(), QStringLiteral("Painted by K. Moss"));
        harness.waitForFrame();
        const QImage shot = harness.grab();
        harness.saveShot(QStringLiteral("band-credit-") + QLatin1String(light ? "light" : "dark"));

        // The box of the drawn text.
        const qreal drawnWidth = credit->property("contentWidth").toReal();
        const QRectF line = credit->mapRectToScene(QRectF(0, 0, credit->width(), credit->height()));
        // The item can be wider than its text, so the box is narrowed to the drawn width around
        // the item's centre, which counts on centred text. With the centre at 300 and 120 drawn,
        // it starts at 240.
        const QRect text(qRound(line.center().x() - drawnWidth / 2), qRound(line.top()), qRound(drawnWidth),
            qRound(line.height()));
        // Both start at the opposite end of the luminance range, so the first pixel read replaces
        // them.
        double brightest = 0;
        double darkest = 1;
        int brightestLightness = 0;
        // Here QRect is made from a size, so right() is left + width - 1 and the inclusive loop
        // covers exactly the drawn width.
        for (int x = text.left(); x <= text.right(); ++x) {
            for (int y = text.top(); y <= text.bottom(); ++y) {
                const QColor c = shot.pixelColor(x, y);
                brightest = std::max(brightest, luminance(c));
                darkest = std::min(darkest, luminance(c));
                brightestLightness = std::max(brightestLightness, c.lightness());
            }
        }
        // The contrast ratio of WCAG, from 1 for equal colours to 21 for black against white. A
        // brightest pixel of 0.85 and a darkest of 0.2 give 0.90 / 0.25 = 3.6, which passes. It
        // does not matter whether the text is the lighter or the darker side.
        const double contrast = (brightest + 0.05) / (darkest + 0.05);
        // The two rows need different checks. Half-opaque white over pure black has a lightness of
        // about 127, inside the range accepted for the dark row; on a light band that range would
        // say nothing about legibility.
        if (light) {
            QVERIFY2(contrast >= 3, qPrintable(QStringLiteral("contrast %1").arg(contrast)));
            return;
        }
        // White at half opacity over a dark band: a mid grey at its brightest.
        QVERIFY2(brightestLightness >= 110 && brightestLightness <= 175, qPrintable(QString::number(brightestLightness)));
    }

    void aSliderSendsEachChangeAndShowsTheEnginesEcho()
    {
        test::ScreenHarness harness;
        QQuickItem* stage = showStage(harness);
        QVERIFY(stage);
        QQuickItem* slider = findNamed(stage, QStringLiteral("Music-slider"));
        QVERIFY(slider);
        // Mouse events take window coordinates, so the point at 30% of the slider's width and half
        // its height is mapped to the scene first.
        const QPointF at = slider->mapToScene(QPointF(slider->width() * 0.3, slider->height() / 2));
        QTest::mousePress(&harness.window(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
        // The press and the move land on different values, so there are two changes to send; the
        // release happens where the move ended.
        QTest::mouseMove(&harness.window(), (at + QPointF(10, 0)).toPoint());
        QTest::mouseRelease(&harness.window(), Qt::LeftButton, Qt::NoModifier, (at + QPointF(10, 0)).toPoint());
        drainEventLoop();
        std::vector<double> sentVolumes;
        for (const Value& m : _sender->sent) {
            if (m.contains("setMusicVolume")) {
                sentVolumes.push_back(m["setMusicVolume"].get<double>());
            }
        }
        QVERIFY(sentVolumes.size() >= 2); // one per change event
        // The first value comes from the press at 30% of the width, so it has to lie in the lower
        // half of the range.
        QVERIFY(sentVolumes.front() < 0.5);
        // The slider shows the state's volume and not the position of the drag, so it still has
        // the default although new volumes were sent.
        QCOMPARE(slider->property("value").toDouble(), AppState::kDefaultMusicVolume); // no echo yet
        Value echo = Value::object();
        // The engine reports under "musicVolume", while the app asks under "setMusicVolume". The
        // same double comes back, so the comparison below can be exact.
        echo["musicVolume"] = sentVolumes.back();
        _state->handleTaskData(echo);
        QCOMPARE(slider->property("value").toDouble(), sentVolumes.back());
    }

    // Player state 1 without a song shows "Loading...", and state 0 takes it away again. No mood
    // or location is sent, so the line shows the defaults and has no scene part.
    void theBandWithoutAPaletteAndTheSongLoading()
    {
        _state->handleTaskData(json(R"({"musicPlayerState": 1})"));
        test::ScreenHarness harness;
        // A fully transparent colour stands for having no palette; the band must still build and
        // show its texts.
        QQuickItem* stage = showStage(harness, QColor(Qt::transparent));
        QVERIFY(stage);
        QVERIFY(harness.findText(QStringLiteral("Loading...")));
        QVERIFY(harness.findText(QStringLiteral("Mood: Casual | Location: No Location")));
        harness.saveShot(QStringLiteral("band-no-palette"));
        _state->handleTaskData(json(R"({"musicPlayerState": 0})"));
        QVERIFY(!harness.findText(QStringLiteral("Loading...")));
    }

    void theBandSaysSoWhenTheMoodAndLocationHaveNoMusic()
    {
        const QString noMusic = QStringLiteral("No music for this mood and location");
        _state->handleTaskData(json(R"({"musicPlayerState": 2})"));
        _state->handleTaskData(json(R"({"song": "Broken Shields"})"));
        // Built while a song is playing, so the note has to appear and vanish on a live band and
        // not just at creation.
        test::ScreenHarness harness;
        QVERIFY(showStage(harness));
        QVERIFY(harness.findText(QStringLiteral("Broken Shields")));
        QVERIFY(!harness.findText(noMusic));

        // Alone: the engine finds no song for the new pair and stops the music.
        _state->handleTaskData(json(R"({"song": null})"));
        _state->handleTaskData(json(R"({"musicPlayerState": 4})"));
        // Both messages are in before the checks, so the band is judged on the pair: no song
        // together with player state 4. It must show the note and not take the missing song for
        // one that is loading.
        drainEventLoop();
        QVERIFY(harness.findText(noMusic));
        QVERIFY(!harness.findText(QStringLiteral("Broken Shields")));
        QVERIFY(!harness.findText(QStringLiteral("Loading...")));
        harness.saveShot(QStringLiteral("band-no-music"));
        _state->handleTaskData(json(R"({"musicPlayerState": 1})"));
        _state->handleTaskData(json(R"({"song": "Market Stroll"})"));
        // The player state is still 1 here, yet the song's name shows and the note is gone: a
        // known song takes precedence over both other texts.
        QVERIFY(harness.findText(QStringLiteral("Market Stroll")));
        QVERIFY(!harness.findText(noMusic));

        // In a room: the room's state names no song and holds an empty playlist.
        enterRoomAsGuest();
        // In the room the song comes through the room sync and not through an engine message.
        _state->setSongFromRoomSync(QStringLiteral("Broken Shields"));
        QVERIFY(harness.findText(QStringLiteral("Broken Shields")));
        // No player message goes with this, so the state is still the 1 from the solo part. In a
        // room the note must show all the same, and not "Loading...".
        _state->setSongFromRoomSync(std::nullopt);
        drainEventLoop();
        QVERIFY(harness.findText(noMusic));
        QVERIFY(!harness.findText(QStringLiteral("Broken Shields")));
        harness.saveShot(QStringLiteral("band-no-music-room"));
    }

    void theStreamFriendlySwitchFlipsTheFilter()
    {
        test::ScreenHarness harness(QSize(320, 80));
        QQuickItem* toggle = harness.showQml(R"(
            import QtQuick
            import Lumro.App
            Item { StreamFriendlyToggle { anchors.centerIn: parent } }
        )");
        QVERIFY(toggle);
        QQuickItem* control = findNamed(toggle, QStringLiteral("stream-friendly-switch"));
        QVERIFY(!control->property("checked").toBool());
        harness.click(control);
        drainEventLoop();
        // The tap changes the state at once and sends one intent, without waiting for an answer.
        QVERIFY(_state->streamFriendlyFilterNotifier.value());
        QCOMPARE(intentsOfType("setStreamFriendlyFilter"), 1);
        QTRY_VERIFY(control->property("checked").toBool());
        harness.saveShot(QStringLiteral("stream-friendly-on"));
        // A change from the room has to move the switch back, so it must still follow the state
        // after a tap and not keep a checked value of its own.
        _state->setStreamFriendlyFilterFromRoom(false);
        QVERIFY(!control->property("checked").toBool());
    }
};

} // namespace lumro

// The test class with its Q_OBJECT macro is defined in this .cpp, so the generated moc code has to
// be included after it; without that include the class's meta-object would be missing at link
// time.
QTEST_MAIN(lumro::ListeningScreensTest)
#include "listening_screens_test.moc"
