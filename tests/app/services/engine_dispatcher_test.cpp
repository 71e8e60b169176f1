/*
 * Exercises EngineDispatcher by handing it JSON messages and checking what comes out the other
 * side. A message goes in through DispatcherRig::handle, and its effects are read back from the
 * text lines the fake targets record, from EngineState, from the audio coordinator's volume
 * notifiers, from the captured log and from the replies collected in the rig's sent list. Most
 * tests are tables whose rows each get a fresh rig, so no row sees state left by another.
 * FailureIsolation does the opposite and runs its steps on one rig, because what a failed command
 * leaves behind is the thing under test.
 */
#include <gtest/gtest.h>

#include "app/services/engine_dispatcher.h"
#include "app/services/task_protocol.h"
#include "tests/support/channel_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/qt_print.h"

namespace lumro {
namespace {

using test::finished;

// Flattens the scene list to comma-separated names so that it fits in the last field of the
// classify line. An empty list gives empty text.
QString joined(const std::vector<Scene>& scenes)
{
    QStringList names;
    for (const auto& s : scenes) {
        names << s.name;
    }
    return names.join(QLatin1Char(','));
}

// Walks a std::set, so names come out in the set's sorted order and not in the order a message
// listed them. That is why a selection sent as scene, then mood is expected as "mood,scene".
QString kindsText(const std::set<ContextEntityType>& kinds)
{
    QStringList names;
    for (const auto k : kinds) {
        names << contextEntityTypeName(k);
    }
    return names.join(QLatin1Char(','));
}

// Records every call as one line of text.
class FakeTargets final : public EngineCommandTargets {
public:
    // The call is recorded before the failure flag is looked at, so a failing call still leaves
    // its line. The co_return makes the body a coroutine even on the throwing path, so the
    // exception goes through the Task's promise and not straight out of the call expression.
    Task<> listen() override
    {
        calls << QStringLiteral("listen");
        if (failListen) {
            throw Exception("no microphone");
        }
        co_return;
    }
    Task<> stopListening() override
    {
        calls << QStringLiteral("stopListening");
        co_return;
    }
    // Audio goes into its own list as raw bytes, because chunks may hold zero bytes and are
    // compared byte for byte. It adds nothing to calls.
    void feedAudioFromExternal(const QByteArray& pcm16) override { fed.push_back(pcm16); }
    Task<> resetMicrophone() override
    {
        calls << QStringLiteral("resetMicrophone");
        if (failReset) {
            throw Exception("device gone");
        }
        co_return;
    }
    // The two fixed names come back in the "microphones" reply that the Replies test compares, so
    // changing them here breaks that test.
    Task<QStringList> listMicrophones() override
    {
        calls << QStringLiteral("listMicrophones");
        co_return QStringList{QStringLiteral("Built-in"), QStringLiteral("USB")};
    }
    Task<> initializeSherpa(QString language) override
    {
        calls << QStringLiteral("initializeSherpa ") + language;
        if (failSherpa) {
            throw Exception("no model");
        }
        co_return;
    }
    bool isListening() const override { return listening; }
    // Packs the five arguments into one line as utterance|location|mood|scene|active scenes. Since
    // location and mood are captured as passed, a test can tell whether the room's values were
    // applied before classification started.
    void classify(QString utterance, GameLocation location, GameMood mood, Scene scene,
        std::vector<Scene> activeScenes) override
    {
        calls << QStringLiteral("classify %1|%2|%3|%4|%5")
                     .arg(utterance, locationName(location), moodName(mood), scene.name, joined(activeScenes));
    }
    void clearPromptQueue() override { calls << QStringLiteral("clearPromptQueue"); }
    // Leaves no line in calls. Its one scene shows up as the trailing "Active" in the classify
    // lines, which proves the loaded list was passed on.
    Task<std::vector<Scene>> loadActiveScenes() override { co_return std::vector<Scene>{Scene(QStringLiteral("Active"))}; }
    void addTranscription(const QString& text) override { calls << QStringLiteral("addTranscription ") + text; }
    // The return value tells the dispatcher whether a wrong-scene evaluation is now due. Tests set
    // it through evaluationDue, and true is expected to lead to an "evaluateWrongScene" line.
    bool addManualOutOfSceneIndicator(const QString& name) override
    {
        calls << QStringLiteral("outOfScene ") + name;
        return evaluationDue;
    }
    void clearWrongSceneIndicators() override { calls << QStringLiteral("clearIndicators"); }
    void startWrongSceneEvaluation() override { calls << QStringLiteral("evaluateWrongScene"); }
    Task<> maybeShowPromptedChangesModal(ContextEntityType kind) override
    {
        calls << QStringLiteral("offer ") + contextEntityTypeName(kind);
        co_return;
    }
    void onManualMoodChange(const QString& name) override { calls << QStringLiteral("manualMood ") + name; }
    void onManualLocationChange(const QString& name) override { calls << QStringLiteral("manualLocation ") + name; }
    // Supplies the set that a plain applyPendingChange command is expected to apply in full.
    std::set<ContextEntityType> pendingKinds() const override { return pending; }
    Task<> applyPendingChangeSelection(std::set<ContextEntityType> kinds) override
    {
        calls << QStringLiteral("apply ") + kindsText(kinds);
        co_return;
    }
    void dismissAllPendingChanges() override { calls << QStringLiteral("dismissAll"); }
    Task<> handlePlaybackIntent(PlaybackIntent intent) override
    {
        calls << QStringLiteral("intent ") + describe(intent);
        co_return;
    }
    // Adds " +command" only when the optional holds a value, so a test sees that the command was
    // handed over without spelling out its content.
    Task<> handleSetPlaylistIntent(PlaybackIntent intent, std::optional<Value> command) override
    {
        calls << QStringLiteral("setPlaylistIntent ") + describe(intent)
                + (command ? QStringLiteral(" +command") : QString());
        co_return;
    }
    // describe() does not print streamFriendlyFilter, so the value is added here. An intent
    // without the value reads as "off", the same as an explicit false.
    Task<> handleStreamFriendlyFilterIntent(PlaybackIntent intent) override
    {
        calls << QStringLiteral("filterIntent ") + describe(intent) + QLatin1Char(' ')
                + (intent.streamFriendlyFilter.value_or(false) ? QStringLiteral("on") : QStringLiteral("off"));
        co_return;
    }
    // Marks the line with " +message" when a JSON object came along, which shows that the snapshot
    // data travelled with the intent.
    Task<> handleRoomSnapshotPlaybackIntent(PlaybackIntent intent, Value message) override
    {
        calls << QStringLiteral("roomSnapshot ") + describe(intent)
                + (message.is_object() ? QStringLiteral(" +message") : QString());
        co_return;
    }
    // Echoes the position it was given, so the reply reveals which position the dispatcher passed
    // in.
    Value playbackInfoForRoomCreate(qint64 playbackPosition) const override
    {
        return Value::object({{"playbackPosition", playbackPosition}});
    }
    // Writes "kind lifecycle source prior->new @scene" to journal, with "-" for an absent prior
    // value or scene. Keeping this apart from calls lets tests compare the calls list exactly
    // without listing journal entries too.
    void recordContextEvent(ContextChangeDraft draft) override
    {
        journal << QStringLiteral("%1 %2 %3 %4->%5 @%6")
                       .arg(contextEntityTypeName(draft.entityType), contextChangeLifecycleName(draft.lifecycle),
                           contextChangeSourceName(draft.source), draft.priorValue.value_or(QStringLiteral("-")),
                           draft.value, draft.sceneContext.value_or(QStringLiteral("-")));
    }
    Task<> updateNotification(QString text, QString) override
    {
        calls << QStringLiteral("notify ") + text;
        co_return;
    }

    // Renders an intent as type/source/reason and appends the metadata JSON only when there is
    // some, so a skip from a tap is just "skipNext/user/tap". Expected strings with metadata
    // depend on the exact text of dump().
    static QString describe(const PlaybackIntent& intent)
    {
        QString out = enumName(intent.type) + QLatin1Char('/') + enumName(intent.source) + QLatin1Char('/') + intent.reason;
        if (!intent.metadata.empty()) {
            out += QLatin1Char(' ') + QString::fromStdString(intent.metadata.dump());
        }
        return out;
    }

    QStringList calls;
    QStringList journal;
    std::vector<QByteArray> fed;
    std::set<ContextEntityType> pending;
    bool listening = false;
    // Stays false by default, so rows that record an out-of-scene choice do not also expect an
    // evaluation line.
    bool evaluationDue = false;
    // The three fail flags make the matching coroutine throw after recording its call. Set them
    // before handling the message.
    bool failListen = false;
    bool failReset = false;
    bool failSherpa = false;
};

// A scene that allows only the Tavern location and the Fighting and Casual moods. Tests rely on
// what it leaves out: Ominous and Forest count as out of scene, while Casual and Tavern do not.
Scene tavernBrawl()
{
    return Scene(QStringLiteral("Tavern Brawl"), std::vector<GameLocation>{GameLocation::Tavern},
        std::vector<GameMood>{GameMood::Fighting, GameMood::Casual});
}

// Holds a dispatcher with everything it needs and offers a synchronous way to feed it messages.
// The sendToUi callback captures this, so a rig has to stay where it was built and must not be
// copied or moved.
class DispatcherRig {
public:
    // Fills scenes after the dispatcher has been constructed from it. Commands that pick a scene
    // by index still expect these entries, so the dispatcher has to work on this vector and not on
    // a snapshot taken at construction.
    DispatcherRig()
    {
        finished(audio.initialize());
        state.sendToUi = [this](Value m) { sent.push_back(std::move(m)); };
        // The order matters because messages address scenes by position: 0 is No Scene, 1 is
        // Tavern Brawl and 2 is Forest Walk. Index 3 is already past the end, which one
        // SceneMatrix row uses.
        scenes = {Scene::noScene(), tavernBrawl(), Scene(QStringLiteral("Forest Walk"))};
    }

    // Handles one message; a failure is returned as its text.
    QString handle(const Value& message)
    {
        try {
            finished(dispatcher.onReceiveData(message));
        } catch (...) {
            return describeException(std::current_exception());
        }
        return {};
    }
    QString handle(const char* json) { return handle(Value::parse(json)); }

    std::vector<Value> sentWith(const char* key) const { return test::messagesWith(sent, key); }

    // Members are built in declaration order and the later ones take references to the earlier:
    // audio needs factory and clock, state needs audio and clock, dispatcher needs state, targets
    // and scenes. Reordering them would hand out references to objects not yet constructed.
    VirtualClock clock;
    test::FakeAudioPlayerFactory factory;
    AudioCoordinationProvider audio{factory, clock};
    EngineState state{audio, clock};
    FakeTargets targets;
    std::vector<Scene> scenes;
    EngineDispatcher dispatcher{state, targets, scenes};
    std::vector<Value> sent;
};

// Separates three outcomes: valid data is fed and counted, an empty or wrongly typed value is
// dropped silently, and malformed content is dropped with a warning. In none of them may an error
// escape or a message reach the UI.
TEST(EngineDispatcher, AudioChunkForms)
{
    struct Case {
        const char* name;
        const char* message;
        QByteArray fed; // empty: nothing fed
        bool warned;
    };
    // "AAH/" stands for the 6-bit values 0, 0, 7 and 63, which join into the bytes 00 01 ff, the
    // same as the list form [0, 1, 255]. The explicit length 3 is needed because the first byte is
    // zero and would otherwise end the C string. List items must be whole numbers from 0 to 255,
    // so 256, -1 and 1.5 are each refused.
    const std::vector<Case> cases = {
        {"base64 text", R"({"audioChunk": "AAH/"})", QByteArray("\x00\x01\xff", 3), false},
        {"list of bytes", R"({"audioChunk": [0, 1, 255]})", QByteArray("\x00\x01\xff", 3), false},
        {"empty text", R"({"audioChunk": ""})", {}, false},
        {"empty list", R"({"audioChunk": []})", {}, false},
        {"a number", R"({"audioChunk": 7})", {}, false},
        {"a map", R"({"audioChunk": {"a": 1}})", {}, false},
        {"not base64", R"({"audioChunk": "not base64!"})", {}, true},
        {"value above 255", R"({"audioChunk": [1, 256]})", {}, true},
        {"negative value", R"({"audioChunk": [-1]})", {}, true},
        {"fraction", R"({"audioChunk": [1.5]})", {}, true},
        {"text in the list", R"({"audioChunk": ["a"]})", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DispatcherRig rig;
        test::LogCapture log;
        EXPECT_EQ(rig.handle(c.message), QString());
        // A rejected chunk must not raise the counter either, so the count follows what was fed
        // and not what was received.
        if (c.fed.isEmpty()) {
            EXPECT_TRUE(rig.targets.fed.empty());
            EXPECT_EQ(rig.dispatcher.audioChunkCount(), 0);
        } else {
            ASSERT_EQ(rig.targets.fed.size(), 1U);
            EXPECT_EQ(rig.targets.fed[0], c.fed);
            EXPECT_EQ(rig.dispatcher.audioChunkCount(), 1);
        }
        // Matches only the fixed start of the record, since the rest carries the decoder's own
        // error text. Comparing with c.warned also catches a warning on input that should be
        // dropped quietly.
        const bool warned = std::ranges::any_of(log.records, [](const QString& r) {
            return r.startsWith(QStringLiteral("LumroTaskHandlerCore WARNING Error decoding audio chunk: "));
        });
        EXPECT_EQ(warned, c.warned) << log.records.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(rig.sent.empty());
    }
}

// Three messages arrive but only two count. The log names 3 bytes because the first chunk that
// counts is "AAEC", the bytes 00 01 02; the 4-byte chunk after it must not log again.
TEST(EngineDispatcher, FirstAudioChunkLoggedOnce)
{
    DispatcherRig rig;
    test::LogCapture log;
    rig.handle(R"({"audioChunk": ""})");
    rig.handle(R"({"audioChunk": "AAEC"})");
    rig.handle(R"({"audioChunk": "AAECAw=="})");
    EXPECT_EQ(rig.dispatcher.audioChunkCount(), 2);
    EXPECT_EQ(log.records.filter(QStringLiteral("first audioChunk")),
        QStringList{QStringLiteral("LumroTaskHandlerCore INFO Task: first audioChunk received (3 bytes)")});
}

// Pins how a scene is chosen from index, name and the two index lists. A given name wins over the
// index, so index 1 with "Forest Walk" selects Forest Walk. The lists replace the scene's own
// moods only when both are present: index 1 with moods [3] alone keeps Fighting and Casual, but
// with locations [18] added it becomes Action.
TEST(EngineDispatcher, SceneMatrix)
{
    struct Case {
        const char* name;
        const char* message;
        QString scene;
        // Empty when the resulting scene carries no mood list at all, as with Forest Walk or a
        // scene known only by its name.
        std::optional<std::vector<GameMood>> moods;
        QString journal;
    };
    // Without a name, lists sent with setScene -1 yield "Custom", while lists from the room end up
    // under "No Scene". A room index outside the list, such as 99, also gives No Scene and is not
    // an error. The journal's scene context after @ is the newly applied scene, not the one being
    // left.
    const std::vector<Case> cases = {
        {"setScene by index", R"({"setScene": 1})", "Tavern Brawl", std::vector{GameMood::Fighting, GameMood::Casual},
            "scene applied manual No Scene->Tavern Brawl @Tavern Brawl"},
        {"setScene -1 without lists keeps the scene", R"({"setScene": -1})", "No Scene", std::nullopt,
            "scene applied manual No Scene->No Scene @No Scene"},
        {"setScene -1 with lists and a name",
            R"({"setScene": -1, "sceneName": "Mine", "sceneMoodIndices": [4], "sceneLocationIndices": [3]})", "Mine",
            std::vector{GameMood::Ominous}, "scene applied manual No Scene->Mine @Mine"},
        {"setScene -1 with lists and no name", R"({"setScene": -1, "sceneMoodIndices": [4], "sceneLocationIndices": [3]})",
            "Custom", std::vector{GameMood::Ominous}, "scene applied manual No Scene->Custom @Custom"},
        {"setScene index with lists and no name",
            R"({"setScene": 1, "sceneMoodIndices": [3], "sceneLocationIndices": [18]})", "Tavern Brawl",
            std::vector{GameMood::Action}, "scene applied manual No Scene->Tavern Brawl @Tavern Brawl"},
        {"setScene index shifted by an edit: the name wins", R"({"setScene": 1, "sceneName": "Forest Walk"})", "Forest Walk",
            std::nullopt, "scene applied manual No Scene->Forest Walk @Forest Walk"},
        {"setScene of a scene made after start-up", R"({"setScene": 3, "sceneName": "New One"})", "New One", std::nullopt,
            "scene applied manual No Scene->New One @New One"},
        {"setScene edited lists on a known name",
            R"({"setScene": 2, "sceneName": "Tavern Brawl", "sceneMoodIndices": [3], "sceneLocationIndices": [18]})",
            "Tavern Brawl", std::vector{GameMood::Action}, "scene applied manual No Scene->Tavern Brawl @Tavern Brawl"},
        {"setScene with one list only", R"({"setScene": 1, "sceneMoodIndices": [3]})", "Tavern Brawl",
            std::vector{GameMood::Fighting, GameMood::Casual}, "scene applied manual No Scene->Tavern Brawl @Tavern Brawl"},
        {"room scene from lists and a name",
            R"({"setSceneFromRoom": true, "sceneName": "Heist", "sceneMoodIndices": [3, 4], "sceneLocationIndices": [4]})",
            "Heist", std::vector{GameMood::Action, GameMood::Ominous}, "scene applied roomSync No Scene->Heist @Heist"},
        {"room scene from lists without a name",
            R"({"setSceneFromRoom": true, "sceneMoodIndices": [3], "sceneLocationIndices": [4]})", "No Scene",
            std::vector{GameMood::Action}, "scene applied roomSync No Scene->No Scene @No Scene"},
        {"room scene by index", R"({"setSceneFromRoom": true, "sceneIndex": 1})", "Tavern Brawl",
            std::vector{GameMood::Fighting, GameMood::Casual},
            "scene applied roomSync No Scene->Tavern Brawl @Tavern Brawl"},
        {"room scene index outside the list", R"({"setSceneFromRoom": true, "sceneIndex": 99})", "No Scene", std::nullopt,
            "scene applied roomSync No Scene->No Scene @No Scene"},
        {"room scene by name over a shifted index",
            R"({"setSceneFromRoom": true, "sceneIndex": 1, "sceneName": "Forest Walk"})", "Forest Walk", std::nullopt,
            "scene applied roomSync No Scene->Forest Walk @Forest Walk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DispatcherRig rig;
        EXPECT_EQ(rig.handle(c.message), QString());
        EXPECT_EQ(rig.state.currentScene.name, c.scene);
        EXPECT_EQ(rig.state.currentScene.moods, c.moods);
        EXPECT_EQ(rig.targets.journal, QStringList{c.journal});
        EXPECT_TRUE(rig.sent.empty()) << "the UI already shows the scene";
        // The search text includes both quotes, so "setSceneFromRoom" does not match and only the
        // user's own command counts as manual. Only manual changes may clear the wrong-scene
        // indicators and offer prompted changes; a room change must do neither.
        const bool manual = QString::fromLatin1(c.message).contains(QStringLiteral("\"setScene\""));
        EXPECT_EQ(rig.targets.calls.contains(QStringLiteral("clearIndicators")), manual);
        EXPECT_EQ(rig.targets.calls.contains(QStringLiteral("offer scene")), manual);
    }
}

// One message has a bad mood index and the other a bad location index, each beside a valid partner
// list, so both lists are checked. The error must come before any state, journal or target is
// touched, otherwise a half-applied scene would remain.
TEST(EngineDispatcher, SceneIndexListOutOfRangeChangesNothing)
{
    DispatcherRig rig;
    EXPECT_NE(rig.handle(R"({"setScene": 1, "sceneMoodIndices": [99], "sceneLocationIndices": [1]})"), QString());
    EXPECT_NE(rig.handle(R"({"setSceneFromRoom": true, "sceneMoodIndices": [1], "sceneLocationIndices": [40]})"), QString());
    EXPECT_EQ(rig.state.currentScene.name, QStringLiteral("No Scene"));
    EXPECT_TRUE(rig.targets.journal.isEmpty());
    EXPECT_TRUE(rig.targets.calls.isEmpty());
}

// Only a host classifies, and only when text is left after bracketed and parenthesised parts are
// removed: "we enter [music] the cave" becomes "we enter the cave", while " [music] (laughs) "
// leaves nothing and makes no calls.
TEST(EngineDispatcher, ProcessTranscriptForLlm)
{
    struct Case {
        const char* name;
        bool isHost;
        const char* message;
        QStringList calls;
        GameMood mood;
        GameLocation location;
    };
    const auto M = GameMood::Casual;
    const auto L = GameLocation::Unspecified;
    // Room indices are cut to whole numbers, so 2.9 selects mood 2, Fighting, where rounding would
    // give 3, Action. The classify line already shows Forest and Fighting, so the room's values
    // have to be set before classification. An unusable index is skipped by itself: location 23 is
    // ignored, yet mood 4 still applies and the text is still classified.
    const std::vector<Case> cases = {
        {"not the host", false, R"({"processTranscriptForLlm": {"transcript": "we enter the cave"}})", {}, M, L},
        {"filters to nothing", true, R"({"processTranscriptForLlm": {"transcript": " [music] (laughs) "}})", {}, M, L},
        {"no transcript", true, R"({"processTranscriptForLlm": {"docId": "d1"}})", {}, M, L},
        {"host", true, R"({"processTranscriptForLlm": {"transcript": "we enter [music] the cave", "docId": "d1"}})",
            {"addTranscription we enter the cave", "classify we enter the cave|Unspecified|Casual|No Scene|Active"}, M, L},
        {"room indices first", true,
            R"({"processTranscriptForLlm": {"transcript": "draw swords", "roomMoodIndex": 2.9, "roomLocationIndex": 9}})",
            {"addTranscription draw swords", "classify draw swords|Forest|Fighting|No Scene|Active"}, GameMood::Fighting,
            GameLocation::Forest},
        {"indices out of range ignored", true,
            R"({"processTranscriptForLlm": {"transcript": "hm", "roomMoodIndex": 99, "roomLocationIndex": -1}})",
            {"addTranscription hm", "classify hm|Unspecified|Casual|No Scene|Active"}, M, L},
        {"Null location ignored, still classified", true,
            R"({"processTranscriptForLlm": {"transcript": "hm", "roomMoodIndex": 4, "roomLocationIndex": 23}})",
            {"addTranscription hm", "classify hm|Unspecified|Ominous|No Scene|Active"}, GameMood::Ominous, L},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DispatcherRig rig;
        rig.state.isHost = c.isHost;
        int moodAnnouncedDuringSync = 0;
        // Adds the flag's value at each mood announcement, so a change announced outside the sync
        // adds 0. The expected total of 1 therefore means exactly one announcement under the flag.
        auto sub =
            rig.state.sceneState.mood.listen([&](GameMood) { moodAnnouncedDuringSync += rig.state.isApplyingRoomSync; });
        EXPECT_EQ(rig.handle(c.message), QString());
        EXPECT_EQ(rig.targets.calls, c.calls);
        EXPECT_EQ(rig.state.sceneState.mood.value(), c.mood);
        EXPECT_EQ(rig.state.sceneState.location.value(), c.location);
        EXPECT_EQ(moodAnnouncedDuringSync, c.mood == M ? 0 : 1) << "the room's mood is set under the sync flag";
        // The flag has to be lowered again once the message is done, or later changes by the user
        // would be taken for room changes.
        EXPECT_FALSE(rig.state.isApplyingRoomSync);
        // Unlike setMoodFromRoom, the mood carried by a transcript leaves no journal entry.
        EXPECT_TRUE(rig.targets.journal.isEmpty());
    }
}

// One command's failure ends that command alone; the next message is handled as usual.
TEST(EngineDispatcher, FailureIsolation)
{
    DispatcherRig rig;
    test::LogCapture log;
    struct Step {
        const char* message;
        bool fails;
    };
    // Failing and working commands alternate on one rig. The integer 1 is refused as a music
    // volume while 0.5 is accepted, and mood 99 and location 23 are refused whether they come from
    // the user or from the room.
    const std::vector<Step> steps = {
        {R"({"setMusicVolume": 1})", true},
        {R"({"setMusicVolume": 0.5})", false},
        {R"({"setMood": 99})", true},
        {R"({"setMood": 2})", false},
        {R"({"setLocation": 23})", true},
        {R"({"setSpeaker": 3})", true},
        {R"({"setMoodFromRoom": 99})", true},
        {R"({"setLocationFromRoom": 23})", true},
        {R"({"setMoodForRoom": 8})", true},
        {R"({"setPlaybackAuthority": "yes"})", true},
        {R"({"applyPendingChangeItem": 1})", true},
        {R"({"setAmbianceVolume": 0.25})", false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.message);
        EXPECT_EQ(!rig.handle(s.message).isEmpty(), s.fails);
        // Matters most after the two failing FromRoom steps: the flag must also come down when the
        // command ends in an exception.
        EXPECT_FALSE(rig.state.isApplyingRoomSync);
    }
    // The final state has to equal the working steps alone: music 0.5, ambiance 0.25 and mood 2,
    // Fighting. Location and playback authority keep their starting values because each command
    // aimed at them was refused.
    EXPECT_DOUBLE_EQ(rig.audio.musicVolumeNotifier.value(), 0.5);
    EXPECT_DOUBLE_EQ(rig.audio.ambianceVolumeNotifier.value(), 0.25);
    EXPECT_EQ(rig.state.sceneState.mood.value(), GameMood::Fighting);
    EXPECT_EQ(rig.state.sceneState.location.value(), GameLocation::Unspecified);
    EXPECT_TRUE(rig.state.hasPlaybackAuthority);
    // Only the one mood that applied is journaled: a refused Null location is not.
    EXPECT_EQ(rig.targets.journal, QStringList{QStringLiteral("mood applied manual Casual->Fighting @No Scene")});
    // "setLocation" Null is refused before it reaches the pending-change hooks.
    EXPECT_FALSE(rig.targets.calls.contains(QStringLiteral("manualLocation No Location")));
}

// These commands differ from those in FailureIsolation: the dispatcher catches their errors itself
// and logs them as SEVERE, so handle() returns empty text although the target threw. The log is
// the only trace of the failure, which is why the exact records are compared.
TEST(EngineDispatcher, GuardedCommandsLogAndContinue)
{
    DispatcherRig rig;
    rig.targets.failListen = true;
    rig.targets.failReset = true;
    rig.targets.failSherpa = true;
    test::LogCapture log;
    EXPECT_EQ(rig.handle(R"({"listen": true})"), QString());
    EXPECT_EQ(rig.handle(R"({"resetMicrophone": true})"), QString());
    EXPECT_EQ(rig.handle(R"({"setMicrophone": "USB"})"), QString());
    EXPECT_EQ(rig.handle(R"({"setAsrLanguage": ""})"), QString());
    EXPECT_TRUE(log.hasRecord(QStringLiteral("LumroTaskHandlerCore SEVERE Exception: no microphone")));
    EXPECT_TRUE(
        log.hasRecord(QStringLiteral("LumroTaskHandlerCore SEVERE Error resetting microphone: Exception: device gone")));
    EXPECT_TRUE(log.hasRecord(QStringLiteral("LumroTaskHandlerCore INFO Re-initializing Sherpa with language: auto")));
    EXPECT_TRUE(log.hasRecord(
        QStringLiteral("LumroTaskHandlerCore SEVERE Failed to re-initialize Sherpa with language: Exception: no model")));
    // The UI must not be told that speech recognition is ready when its initialisation has failed.
    EXPECT_TRUE(rig.sentWith("asrReady").empty());
}

// Membership keys may travel with a command in the same message and are applied first. An unknown
// command raises nothing the rig checks for; it is logged together with the whole message.
TEST(EngineDispatcher, MembershipAndUnknownCommands)
{
    DispatcherRig rig;
    test::LogCapture log;
    rig.handle(R"({"inRoom": true, "isHost": true})");
    EXPECT_TRUE(rig.state.inRoom);
    EXPECT_TRUE(rig.state.isHost);
    EXPECT_TRUE(log.hasRecord(QStringLiteral("LumroTaskHandlerCore INFO Room membership: inRoom=true isHost=true")));
    rig.handle(R"({"isHost": false, "setMood": 3})");
    EXPECT_FALSE(rig.state.isHost);
    EXPECT_EQ(rig.state.sceneState.mood.value(), GameMood::Action) << "membership first, then the command";
    rig.handle(R"({"noSuchCommand": 1})");
    EXPECT_TRUE(log.hasRecord(QStringLiteral("LumroTaskHandlerCore SEVERE Unknown command : {\"noSuchCommand\":1}")));
}

// Each command reaches the part it names, with the intent, reason and metadata it names.
TEST(EngineDispatcher, CommandsReachTheirComponents)
{
    struct Case {
        const char* message;
        QStringList calls;
    };
    // Out-of-scene lines depend on the current scene: mood 4, Ominous, is reported but mood 0,
    // Casual, is not, since Tavern Brawl allows it. A playbackIntent accompanied by a FromRoom key
    // goes to the room handler instead of the general one. Selection names are case-sensitive and
    // unusable entries are dropped, so ["scene", "Mood", "mood", 3] applies mood and scene, while
    // ["Mood"] leaves nothing and makes no call.
    const std::vector<Case> cases = {
        {R"({"listen": true})", {"listen"}},
        {R"({"stopListening": true})", {"stopListening"}},
        {R"({"playbackIntent": {"type": "skipNext", "source": "user", "reason": "tap"}})", {"intent skipNext/user/tap"}},
        {R"({"playbackIntent": {"type": "applyRoomSnapshot", "source": "roomSnapshot", "reason": "r"}, "syncPlaybackFromRoom": true})",
            {"roomSnapshot applyRoomSnapshot/roomSnapshot/r +message"}},
        {R"({"playbackIntent": {"type": "setPlaylist", "source": "roomSnapshot", "reason": "r"}, "setPlaylistFromRoom": true})",
            {"setPlaylistIntent setPlaylist/roomSnapshot/r +command"}},
        {R"({"playbackIntent": {"type": "setPlaylist", "source": "user", "reason": "r"}})", {"intent setPlaylist/user/r"}},
        {R"({"playbackIntent": 3})", {}},
        {R"({"pauseMusic": true})", {"intent pause/user/legacyPauseMusicCommand"}},
        {R"({"resumeMusic": true})", {"intent resume/user/legacyResumeMusicCommand"}},
        {R"({"nextSong": true})", {"intent skipNext/user/legacyNextSongCommand"}},
        {R"({"previousSong": true})", {"intent skipPrevious/user/legacyPreviousSongCommand"}},
        {R"({"setMoodForRoom": 2})",
            {R"(intent setPlaylist/user/setMoodForRoomPlaylist {"keepImage":true,"syncRoomAfterPlaylist":true})"}},
        {R"({"setLocationForRoom": 9})",
            {R"(intent setPlaylist/user/setLocationForRoomPlaylist {"syncRoomAfterPlaylist":true})"}},
        {R"({"setMood": 4})", {"outOfScene Ominous", "offer mood", "manualMood Ominous", "clearPromptQueue"}},
        {R"({"setMood": 0})", {"offer mood", "manualMood Casual", "clearPromptQueue"}},
        {R"({"setLocation": 9})", {"outOfScene Forest", "offer location", "manualLocation Forest", "clearPromptQueue"}},
        {R"({"setLocation": 18})", {"offer location", "manualLocation Tavern", "clearPromptQueue"}},
        {R"({"toggleStreamFriendlyFilter": true})",
            {"filterIntent setStreamFriendlyFilter/system/legacyToggleStreamFriendlyFilter on"}},
        {R"({"listMicrophones": true})", {"listMicrophones"}},
        {R"({"setMicrophone": "USB"})", {"resetMicrophone"}},
        {R"({"resetMicrophone": true})", {"resetMicrophone"}},
        {R"({"resetMicrophone": false})", {}},
        {R"({"setPlaylistFromRoom": true, "playlist": []})",
            {R"(setPlaylistIntent setPlaylist/roomSnapshot/legacySetPlaylistFromRoom {"snapshotKind":"playlist"} +command)"}},
        {R"({"syncPlaybackFromRoom": true})",
            {R"(roomSnapshot applyRoomSnapshot/roomSnapshot/legacySyncPlaybackFromRoom {"snapshotKind":"transport"} +message)"}},
        {R"({"showNotification": true})", {"notify Not Listening 🚫"}},
        {R"({"setAsrLanguage": "de"})", {"initializeSherpa de"}},
        {R"({"setAsrLanguage": null, "resetSession": {}})", {}},
        {R"({"applyPendingChange": true})", {"apply mood,scene"}},
        {R"({"applyPendingChangeSelection": ["scene", "Mood", "mood", 3]})", {"apply mood,scene"}},
        {R"({"applyPendingChangeSelection": ["Mood"]})", {}},
        {R"({"applyPendingChangeSelection": "mood"})", {}},
        {R"({"applyPendingChangeItem": "location"})", {"apply location"}},
        {R"({"applyPendingChangeItem": "other"})", {}},
        {R"({"dismissPendingChange": true})", {"dismissAll"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        DispatcherRig rig;
        // Set directly on the state, not through a setScene message, so that no calls from a scene
        // change mix with those of the command under test.
        rig.state.currentScene = tavernBrawl();
        rig.targets.pending = {ContextEntityType::mood, ContextEntityType::scene};
        EXPECT_EQ(rig.handle(c.message), QString());
        // Compares the whole list, so an extra call, a missing one or a changed order fails the
        // row.
        EXPECT_EQ(rig.targets.calls, c.calls);
    }
}

TEST(EngineDispatcher, ManualOutOfSceneChoiceStartsDueEvaluation)
{
    DispatcherRig rig;
    rig.state.currentScene = tavernBrawl();
    rig.targets.evaluationDue = true;
    rig.handle(R"({"setMood": 4})");
    // Only the first two lines are checked, because the evaluation must directly follow the
    // indicator that made it due. The usual manual-change calls come after them.
    EXPECT_EQ(rig.targets.calls.mid(0, 2), (QStringList{"outOfScene Ominous", "evaluateWrongScene"}));
    EXPECT_EQ(rig.targets.journal, QStringList{"mood applied manual Casual->Ominous @Tavern Brawl"});
}

// One message may carry both room keys, and both must be applied. The location listener has to
// fire once and see the sync flag raised, and both journal entries name roomSync as their source.
TEST(EngineDispatcher, RoomMoodAndLocationAreJournaledWithoutAnnouncing)
{
    DispatcherRig rig;
    std::vector<bool> flagSeen;
    auto sub = rig.state.sceneState.location.listen([&](GameLocation) { flagSeen.push_back(rig.state.isApplyingRoomSync); });
    EXPECT_EQ(rig.handle(R"({"setMoodFromRoom": 2, "setLocationFromRoom": 8})"), QString());
    EXPECT_EQ(rig.state.sceneState.mood.value(), GameMood::Fighting);
    EXPECT_EQ(rig.state.sceneState.location.value(), GameLocation::MagicWild);
    // Checked before the second message below, which changes the location again and would add
    // another entry.
    EXPECT_EQ(flagSeen, std::vector<bool>{true});
    EXPECT_FALSE(rig.state.isApplyingRoomSync);
    EXPECT_EQ(rig.targets.journal,
        (QStringList{"mood applied roomSync Casual->Fighting @No Scene",
            "location applied roomSync No Location->Magic Wild @No Scene"}));
    EXPECT_EQ(rig.handle(R"({"setLocationFromRoom": 9})"), QString()) << "the location key alone";
    EXPECT_EQ(rig.state.sceneState.location.value(), GameLocation::Forest);
}

TEST(EngineDispatcher, Replies)
{
    DispatcherRig rig;
    // The 1234 ms set on each created player should come back twice: as the music position itself
    // and inside the room-create reply, where the fake target echoes the position it was given.
    rig.factory.onCreate = [](test::FakeAudioPlayer& p) { p.position = Millis(1234); };
    rig.handle(R"({"getMusicPosition": true})");
    rig.handle(R"({"getMusicPosition": false})");
    rig.handle(R"({"listMicrophones": true})");
    rig.handle(R"({"listSpeakers": true})");
    rig.handle(R"({"getPlaybackInfoForRoomCreate": true})");
    const auto positions = rig.sentWith("getMusicPosition");
    // Two getMusicPosition messages were sent but one reply is expected, since the one with false
    // asks for nothing. ASSERT stops the test here, so that positions[0] is not read from an empty
    // list.
    ASSERT_EQ(positions.size(), 1U);
    EXPECT_EQ(positions[0].dump(), R"({"getMusicPosition":1234})");
    EXPECT_EQ(rig.sentWith("microphones").at(0).dump(), R"({"microphones":["Built-in","USB"]})");
    EXPECT_EQ(rig.sentWith("speakers").at(0).dump(), R"({"speakers":["default"]})");
    EXPECT_EQ(rig.sentWith("getPlaybackInfoForRoomCreate").at(0).dump(),
        R"({"getPlaybackInfoForRoomCreate":{"playbackPosition":1234}})")
        << "built at the music position";
}

// After dispose() the microphone list must not be sent and mood 2 must not replace Casual. The
// results of handle() and the recorded calls are not checked, so the test leaves open whether a
// target was still reached.
TEST(EngineDispatcher, ResumptionsAfterDisposeDoNothing)
{
    DispatcherRig rig;
    rig.dispatcher.dispose();
    rig.handle(R"({"listMicrophones": true})");
    rig.handle(R"({"setMood": 2})");
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(rig.state.sceneState.mood.value(), GameMood::Casual);
}

} // namespace
} // namespace lumro
