// The listening side and the control band as logic: the kept transcript lines, the strip's
// content choice, the room view's lines, the dots, the skip debounce, the play/pause
// button's memory of the music's state, and the band's area, lines and columns.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/app_state.h"
#include "app/platform/event_loop.h"
#include "app/services/backend_functions.h"
#include "app/services/room_service.h"
#include "app/widgets/control_panel/control_panel_widget_web.h"
#include "app/widgets/control_panel/playback_widget.h"
#include "app/widgets/ellipsis_animation.h"
#include "app/widgets/speech_recognition_widget.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/run_task.h"
#include "tests/support/qt_print.h"

using namespace lumro;

namespace {

Value json(const char* text)
{
    return Value::parse(text);
}

RoomMember member(const char* id, const char* name, std::optional<std::int64_t> color = std::nullopt)
{
    RoomMember m;
    m.userId = QString::fromLatin1(id);
    m.displayName = QString::fromLatin1(name);
    m.color = color;
    return m;
}

RoomTranscript line(const char* userId, const char* name, const char* text)
{
    return RoomTranscript{QStringLiteral("d"), QString::fromLatin1(userId), QString::fromLatin1(name),
        QString::fromUtf8(text)};
}

class WidgetsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloud.auth.signInAs(CloudUser{"u1", "ann@example.com", {}});
        drainEventLoop();
    }

    // The engine message sent for a transcript.
    void hear(const char* text)
    {
        // Builds {"decoded": {"transcript": text, "isFinal": true}} and hands it to the same entry
        // point as the engine's other messages, so the app state's own filtering applies before a
        // listener hears of it.
        Value payload = Value::object();
        payload["transcript"] = text;
        payload["isFinal"] = true;
        Value message = Value::object();
        message["decoded"] = payload;
        state.handleTaskData(message);
        drainEventLoop();
    }

    // The playback intents' types sent since the last call.
    std::vector<std::string> intents()
    {
        std::vector<std::string> out;
        // Messages of other kinds are skipped, but the clear below drops them too; a call whose
        // result is ignored thus serves to start from an empty sender.
        for (const Value& m : sender.sent) {
            if (m.contains("playbackIntent")) {
                out.push_back(m["playbackIntent"]["type"].get<std::string>());
            }
        }
        sender.sent.clear();
        return out;
    }

    test::FakeCloud cloud;
    test::FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    VirtualClock clock;
    RoomService rooms{cloud.auth, cloud.documents, functions, clock};
    test::FakeTaskMessageSender sender;
    AppState state{sender, rooms, nullptr, clock};
};

} // namespace

TEST(TranscriptLines, KeepTheLastSixOldestFirst)
{
    TranscriptLinesModel lines;
    QSignalSpy removed(&lines, &QAbstractItemModel::rowsRemoved);
    for (int i = 1; i <= 7; ++i) {
        lines.append(QStringLiteral("line %1").arg(i));
    }
    EXPECT_EQ(lines.lines(), (QStringList{"line 2", "line 3", "line 4", "line 5", "line 6", "line 7"}));
    EXPECT_EQ(lines.rowCount(), 6);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(lines.data(lines.index(0), TranscriptLinesModel::LineRole).toString(), QStringLiteral("line 2"));
}

TEST(TranscriptContentChoice, RoomThenFailureThenNoMicrophoneThenReadyThenPreparing)
{
    struct Row {
        bool inRoom, failed, noMicrophone, ready;
        TranscriptContent expected;
    };
    // Each of the first three choices comes twice, once with all the weaker flags set and once
    // with none, so a change in the order of precedence makes a row fail.
    const Row rows[] = {
        {true, true, true, true, TranscriptContent::room},
        {true, false, false, false, TranscriptContent::room},
        {false, true, true, true, TranscriptContent::failed},
        {false, true, false, false, TranscriptContent::failed},
        {false, false, true, true, TranscriptContent::noMicrophone},
        {false, false, true, false, TranscriptContent::noMicrophone},
        {false, false, false, true, TranscriptContent::lines},
        {false, false, false, false, TranscriptContent::preparing},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(chooseTranscriptContent(r.inRoom, r.failed, r.noMicrophone, r.ready), r.expected)
            << r.inRoom << r.failed << r.noMicrophone << r.ready;
    }
}

TEST_F(WidgetsTest, TheStripKeepsSoloLinesOnlyAndFollowsTheEngine)
{
    SpeechRecognitionModel strip(state, rooms, &cloud.auth);
    QSignalSpy content(&strip, &SpeechRecognitionModel::contentChanged);
    EXPECT_EQ(strip.content(), SpeechRecognitionModel::Content::Preparing);
    EXPECT_FALSE(strip.hasProgress());

    state.handleTaskData(json(R"({"asrProgress": 0.4})"));
    EXPECT_TRUE(strip.hasProgress());
    EXPECT_DOUBLE_EQ(strip.progress(), 0.4);
    state.handleTaskData(json(R"({"asrFailed": true})"));
    EXPECT_EQ(strip.content(), SpeechRecognitionModel::Content::Failed);
    // contentChanged follows the flags, not the resulting choice. Ready is set while the failure
    // still stands, where the choice stays Failed, and the failure is withdrawn after that; this
    // makes two signals for one visible change.
    state.handleTaskData(json(R"({"asrReady": true})"));
    EXPECT_EQ(strip.content(), SpeechRecognitionModel::Content::Lines);
    EXPECT_EQ(content.count(), 3); // failure on, ready on, failure off

    hear("first");
    hear("[BLANK_AUDIO]"); // filters to nothing: never reaches the strip
    // Lines heard in the room go past the solo list for good: "said in the room" is missing even
    // after the room is left, while "first" has survived the stay.
    rooms.isInRoomNotifier.set(true);
    EXPECT_EQ(strip.content(), SpeechRecognitionModel::Content::Room);
    hear("said in the room");
    rooms.isInRoomNotifier.set(false);
    hear("second");
    EXPECT_EQ(strip.lines()->lines(), (QStringList{"first", "second"}));
}

TEST_F(WidgetsTest, TheStripsSubscriptionEndsWithIt)
{
    auto strip = std::make_unique<SpeechRecognitionModel>(state, rooms, &cloud.auth);
    EXPECT_EQ(state.decoded.subscriberCount(), 1u);
    strip.reset();
    EXPECT_EQ(state.decoded.subscriberCount(), 0u);
    hear("nobody listens"); // must not reach a freed strip
}

TEST_F(WidgetsTest, RoomLinesCarryMemberNamesAndColoursAndThisUsersDecodingLine)
{
    RoomMembers members;
    members.insert(QStringLiteral("u1"), member("u1", "Ann", 0xFF112233));
    members.insert(QStringLiteral("u2"), member("u2", "Bo", 0xFF445566));
    struct Row {
        const char* name;
        RoomMembers members;
        std::vector<RoomTranscript> transcripts;
        bool processing;
        bool signedIn;
        std::vector<RoomLine> expected;
    };
    const QColor ann = QColor::fromRgba(0xFF112233);
    const QColor bo = QColor::fromRgba(0xFF445566);
    // The member list wins over the transcript: "Old name" is shown as "Bo". The line being
    // decoded comes last, with an empty text and the flag true; a user who is not a member appears
    // as "You", with the colour the room service gives for the id.
    const std::vector<Row> rows = {
        {"members by their names and colours", members, {line("u2", "Old name", "hello"), line("u1", "Ann", "hi")}, false,
            true, {{"Bo", bo, "hello", false}, {"Ann", ann, "hi", false}}},
        {"this user decoding, among the members", members, {line("u2", "Bo", "hello")}, true, true,
            {{"Bo", bo, "hello", false}, {"Ann", ann, "", true}}},
        {"this user decoding before any transcript, not a member", RoomMembers{}, {}, true, true,
            {{"You", QColor::fromRgba(static_cast<QRgb>(rooms.getMemberColorValue(QStringLiteral("u1")))), "", true}}},
        {"nobody signed in: no decoding line", members, {}, true, false, {}},
    };
    for (const Row& r : rows) {
        // Both notifiers are set in each row, the empty ones included, since the room service is
        // shared and would carry the previous row's members over.
        rooms.membersNotifier.set(r.members);
        rooms.transcriptsNotifier.set(r.transcripts);
        const QString uid = QStringLiteral("u1");
        EXPECT_EQ(buildRoomLines(rooms, r.processing, r.signedIn ? &uid : nullptr), r.expected) << r.name;
    }

    // A speaker who is not a member: the transcript's name and a colour from the palette.
    rooms.membersNotifier.set(members);
    rooms.transcriptsNotifier.set({line("x9", "Stranger", "boo")});
    const std::vector<RoomLine> lines = buildRoomLines(rooms, false, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].speaker, QStringLiteral("Stranger"));
    // Which palette colour a stranger gets is left open; it has to be one of them. The cast
    // narrows the 64-bit entry to the 32-bit value Qt takes.
    bool inPalette = false;
    for (std::int64_t c : RoomService::palette) {
        inPalette = inPalette || QColor::fromRgba(static_cast<QRgb>(c)) == lines[0].speakerColor;
    }
    EXPECT_TRUE(inPalette);
}

TEST_F(WidgetsTest, TheRoomViewRebuildsOnTranscriptsMembersAndDecoding)
{
    SpeechRecognitionModel strip(state, rooms, &cloud.auth);
    RoomTranscriptLinesModel* lines = strip.roomLines();
    EXPECT_EQ(lines->rowCount(), 0);
    // Three sources drive the rebuild: decoding adds the line, the member list renames it from
    // "You" to "Ann" without a new transcript, and a transcript followed by the end of decoding
    // leaves one spoken line.
    state.handleTaskData(json(R"({"asrProcessing": true})"));
    ASSERT_EQ(lines->rowCount(), 1);
    EXPECT_EQ(lines->lines()[0].speaker, QStringLiteral("You"));
    RoomMembers members;
    members.insert(QStringLiteral("u1"), member("u1", "Ann"));
    rooms.membersNotifier.set(members);
    EXPECT_EQ(lines->lines()[0].speaker, QStringLiteral("Ann"));
    rooms.transcriptsNotifier.set({line("u1", "Ann", "a <b>bold</b> & claim")});
    state.handleTaskData(json(R"({"asrProcessing": false})"));
    // One row again: the transcript's line has come in and the decoding line has gone. The model
    // passes the text on as it came, tags and ampersand included, so escaping is not to be
    // expected from it.
    ASSERT_EQ(lines->rowCount(), 1);
    EXPECT_EQ(lines->data(lines->index(0), RoomTranscriptLinesModel::TextRole).toString(),
        QStringLiteral("a <b>bold</b> & claim"));
}

TEST(Ellipsis, DotsRunOneTwoThreeOneAt400Ms)
{
    VirtualClock clock;
    std::vector<int> seen;
    {
        // The inner block ends the model's life before the clock's, so the last check sees whether
        // its timer was cancelled.
        EllipsisModel dots(clock);
        seen.push_back(dots.count());
        for (int i = 0; i < 4; ++i) {
            // Each step is cut into 399 ms and 1 ms: the first part shows that the count does not
            // change early, the second that it changes at 400 ms. The readings fall at 0, 400,
            // 800, 1200 and 1600 ms.
            clock.advance(Millis(399));
            EXPECT_EQ(dots.count(), seen.back()) << "step " << i << " came early";
            clock.advance(Millis(1));
            seen.push_back(dots.count());
        }
        EXPECT_EQ(dots.text(), QStringLiteral(".."));
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 1, 2}));
    EXPECT_EQ(clock.pendingTimers(), 0u); // the timer went with the view
}

TEST(SkipDebounceTable, ATapWithin500MsOfTheLastAcceptedOneIsIgnored)
{
    struct Row {
        const char* name;
        std::vector<int> taps; // ms
        std::vector<bool> accepted;
    };
    // The gap must be more than 500 ms. In the row with four taps, 600 passes as it is 600 ms
    // after the accepted 0; measured from the ignored 300 it would be refused. 900 is 300 ms after
    // the accepted 600 and is refused.
    const Row rows[] = {
        {"first tap", {0}, {true}},
        {"300 ms later", {0, 300}, {true, false}},
        {"exactly 500 ms later", {0, 500}, {true, false}},
        {"501 ms later", {0, 501}, {true, true}},
        {"timed from the accepted tap, not the ignored one", {0, 300, 600, 900}, {true, false, true, false}},
        {"a clock that does not start at zero", {1000, 1200, 1501}, {true, false, true}},
    };
    for (const Row& r : rows) {
        // No tap yet is different from a tap at time zero: a new debounce accepts the first tap
        // whatever the clock says, 0 or 1000.
        SkipDebounce debounce;
        std::vector<bool> got;
        for (int t : r.taps) {
            got.push_back(debounce.accept(Millis(t)));
        }
        EXPECT_EQ(got, r.accepted) << r.name;
    }
}

TEST_F(WidgetsTest, EachSkipButtonKeepsItsOwnTimingOnTheInjectedClock)
{
    SkipDebounce previous;
    SkipDebounce next;
    PlaybackControlsModel controls(state, clock, previous, next);
    controls.next();
    clock.advance(Millis(300));
    controls.next();     // ignored
    controls.previous(); // its own first tap
    clock.advance(Millis(300));
    controls.next(); // 600 ms after the first accepted tap
    drainEventLoop();
    EXPECT_EQ(intents(), (std::vector<std::string>{"skipNext", "skipPrevious", "skipNext"}));

    // The memory outlives the view: a new one on the same debounces still waits.
    PlaybackControlsModel again(state, clock, previous, next);
    // No time has passed since the accepted tap at 600 ms, so a model with a memory of its own
    // would let this one through.
    again.next();
    drainEventLoop();
    EXPECT_TRUE(intents().empty());
}

TEST_F(WidgetsTest, PlayPauseRemembersTheLastPlayingOrPausedState)
{
    struct Row {
        const char* name;
        PlayerState atCreation;
        std::vector<PlayerState> then;
        bool showsPause;
        const char* tapSends;
    };
    using enum PlayerState;
    // Loading and playing turn the button to pause, paused turns it to play; stopped, completed
    // and idle leave it as it was. So playing, paused, stopped, idle ends on play, since paused
    // was the last state that counted.
    const Row rows[] = {
        {"idle at creation", idle, {}, false, "resume"},
        {"loading at creation", loading, {}, true, "pause"},
        {"playing then stopped keeps pause", idle, {playing, stopped}, true, "pause"},
        {"playing then completed keeps pause", idle, {loading, playing, completed}, true, "pause"},
        {"paused then stopped keeps play", playing, {paused, stopped, idle}, false, "resume"},
        {"paused then loading shows pause", idle, {paused, loading}, true, "pause"},
    };
    for (const Row& r : rows) {
        state.musicPlayerStateNotifier.set(r.atCreation);
        SkipDebounce previous;
        SkipDebounce next;
        PlaybackControlsModel controls(state, clock, previous, next);
        for (PlayerState s : r.then) {
            state.musicPlayerStateNotifier.set(s);
        }
        EXPECT_EQ(controls.showAsPlaying(), r.showsPause) << r.name;
        intents();
        controls.playPause();
        drainEventLoop();
        EXPECT_EQ(intents(), (std::vector<std::string>{r.tapSends})) << r.name;
        state.musicPlayerStateNotifier.set(idle);
    }
}

TEST_F(WidgetsTest, ARoomActionInFlightStopsTheSkipsButNotPlayPause)
{
    SkipDebounce previous;
    SkipDebounce next;
    PlaybackControlsModel controls(state, clock, previous, next);
    QSignalSpy pending(&controls, &PlaybackControlsModel::pendingChanged);
    // Two notifiers feed the view, the action's name and the pending flag, and the check below
    // asks for at least two signals, leaving room for more.
    state.playbackPendingActionNotifier().set(QStringLiteral("next"));
    state.playbackPendingNotifier.set(true);
    EXPECT_EQ(controls.pendingAction(), QStringLiteral("next"));
    EXPECT_FALSE(controls.skipsEnabled());
    EXPECT_FALSE(controls.playPausePending());
    EXPECT_GE(pending.count(), 2);
    controls.next();
    controls.previous();
    controls.playPause();
    drainEventLoop();
    EXPECT_EQ(intents(), (std::vector<std::string>{"resume"}));

    // Pending is still on; naming the action "toggle" makes the play/pause button wait as well,
    // which would otherwise send a second change on top of the first.
    state.playbackPendingActionNotifier().set(QStringLiteral("toggle"));
    EXPECT_TRUE(controls.playPausePending());
    controls.playPause(); // its own write is in flight
    drainEventLoop();
    EXPECT_TRUE(intents().empty());

    state.playbackPendingNotifier.set(false);
    EXPECT_TRUE(controls.skipsEnabled());
    controls.setEnabled(false); // the panel disabled while a pending change shows
    controls.next();
    controls.playPause();
    drainEventLoop();
    EXPECT_TRUE(intents().empty());
}

TEST(ControlBarArea, TheLargerOf136AndATenthOfTheWindow)
{
    // A tenth of the window overtakes the minimum above 1360: 720 gives 72 and so 136, 1360 gives
    // exactly 136, 1370 gives 137.
    const std::pair<double, int> rows[] = {{720, 136}, {1000, 136}, {1360, 136}, {1370, 137}, {1600, 160}, {2160, 216}};
    for (const auto& [window, area] : rows) {
        EXPECT_EQ(ControlPanelModel::areaHeight(window), area) << window;
    }
}

TEST(ControlBarLines, ContextSongAndCredit)
{
    const Scene noScene = Scene::noScene();
    EXPECT_EQ(contextLine(GameMood::Fighting, GameLocation::MagicWild, Scene(QStringLiteral("Den"))),
        QStringLiteral("Mood: Fighting | Location: Magic Wild | Scene: Den"));
    EXPECT_EQ(contextLine(GameMood::Casual, GameLocation::Unspecified, noScene),
        QStringLiteral("Mood: Casual | Location: No Location"));
    // A name of blanks counts as no scene. The mood is printed without a space, "InitiativeCheck",
    // although the location "Magic Wild" has one.
    EXPECT_EQ(contextLine(GameMood::InitiativeCheck, GameLocation::Cave, Scene(QStringLiteral("   "))),
        QStringLiteral("Mood: InitiativeCheck | Location: Cave"));

    const std::optional<QString> none;
    const std::optional<QString> song = QStringLiteral("Night | Band");
    // Idle wins over a known song and gives no line at all, while loading and stopped without a
    // title still give a line, "Loading...".
    EXPECT_EQ(songLine(PlayerState::idle, song), std::nullopt);
    EXPECT_EQ(songLine(PlayerState::loading, none), QStringLiteral("Loading..."));
    EXPECT_EQ(songLine(PlayerState::stopped, none), QStringLiteral("Loading..."));
    EXPECT_EQ(songLine(PlayerState::playing, song), song);

    // No image and an image without a credit both come out as an empty text, so a caller needs no
    // check of its own for either.
    EXPECT_EQ(creditLine(nullptr), QString());
    EXPECT_EQ(creditLine(std::make_shared<const ShownImage>(ShownImage{QStringLiteral("p.png"), std::nullopt})), QString());
    EXPECT_EQ(creditLine(std::make_shared<const ShownImage>(ShownImage{QStringLiteral("p.png"), QStringLiteral("by K")})),
        QStringLiteral("by K"));
}

TEST_F(WidgetsTest, TheTransportShowsOutsideARoomForTheHostOrWithControl)
{
    ControlPanelModel panel(state, rooms);
    QSignalSpy changed(&panel, &ControlPanelModel::showsTransportChanged);
    EXPECT_TRUE(panel.showsTransport());
    // Each step below flips the answer once: entering the room hides the transport, control shows
    // it, losing control hides it, being host shows it. That makes the four signals.
    rooms.isInRoomNotifier.set(true);
    EXPECT_FALSE(panel.showsTransport()); // a guest without control
    rooms.collaborativeControlNotifier.set(true);
    EXPECT_TRUE(panel.showsTransport());
    rooms.collaborativeControlNotifier.set(false);
    rooms.isHostNotifier.set(true);
    EXPECT_TRUE(panel.showsTransport());
    EXPECT_EQ(changed.count(), 4);
}

TEST_F(WidgetsTest, VolumeSlidersSendEveryChangeAndShowOnlyTheEnginesEcho)
{
    ControlPanelModel panel(state, rooms);
    QSignalSpy music(&panel, &ControlPanelModel::musicVolumeChanged);
    // Both music values go out, 0.3 and 0.31, with no merging and no drain in between. The slider
    // goes on showing the default until the engine reports a value, so it can't run ahead of the
    // engine.
    panel.setMusicVolume(0.3);
    panel.setMusicVolume(0.31);
    panel.setAmbianceVolume(0.2);
    EXPECT_DOUBLE_EQ(panel.musicVolume(), AppState::kDefaultMusicVolume);
    EXPECT_EQ(music.count(), 0);
    ASSERT_EQ(sender.sent.size(), 3u);
    EXPECT_EQ(sender.sent[1], json(R"({"setMusicVolume": 0.31})"));
    EXPECT_EQ(sender.sent[2], json(R"({"setAmbianceVolume": 0.2})"));
    state.handleTaskData(json(R"({"musicVolume": 0.31})"));
    EXPECT_DOUBLE_EQ(panel.musicVolume(), 0.31);
    EXPECT_EQ(music.count(), 1);
}
