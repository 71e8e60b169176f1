// The engine's handling of classifier results in virtual time: the debounced pending-change
// message, apply and dismiss, the prompted-changes offer, the training follow-ups, and the
// wrong-scene indicators with the evaluation that proposes or applies a better scene.
#include <gtest/gtest.h>

#include "app/providers/llm_provider.h"
#include "app/services/backend_functions.h"
#include "app/services/context_change_handler.h"
#include "app/services/engine_inference.h"
#include "app/services/llm_training_data_service.h"
#include "app/services/prompted_changes_service.h"
#include "app/services/remote_config_service.h"
#include "tests/support/channel_fixture.h"
#include "tests/support/engine_records.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_preferences.h"
#include "tests/support/qt_print.h"

namespace lumro {
namespace {

using test::finished;
using test::guessRecord;

// The classifier asks each of its questions by restricting which functions may be called, so the
// first allowed name tells the fake backend which question a request carries. The request must
// have that JSON path; the lookup has no fallback for another shape.
std::string firstFunction(const HttpRequest& request)
{
    return Value::parse(request.body.toStdString())["tool_config"]["function_calling_config"]["allowed_function_names"][0];
}

// The order of both lists matters. Where a scene refuses the current value and the guess is no
// help, the first entry is taken, here Fighting and Dungeon, and the scene payload lists the
// indices in this same order.
Scene dungeonCrawl()
{
    return Scene(QStringLiteral("Dungeon Crawl"), std::vector<GameLocation>{GameLocation::Dungeon, GameLocation::Cave},
        std::vector<GameMood>{GameMood::Fighting, GameMood::Ominous});
}

// Casual, the mood a new rig starts with, is allowed here, so moving to this scene can leave the
// mood alone while a location other than Tavern has to change.
Scene tavernNight()
{
    return Scene(QStringLiteral("Tavern Night"), std::vector<GameLocation>{GameLocation::Tavern},
        std::vector<GameMood>{GameMood::Casual, GameMood::Whimsical});
}

// One engine's inference over a real classifier on fake HTTP, a real journal and training
// storage on a fake cloud, and virtual time.
class InferenceRig {
public:
    // The steps depend on each other: the 404 must be queued before the config asks for its
    // prompts, and the answering handler is installed after that fetch, since the fetch is no
    // function call and has no function name to read.
    InferenceRig()
    {
        finished(audio.initialize());
        http.enqueue(404, "{}"); // the prompt fetch: local prompt texts
        finished(config.initialize());
        // The prompt fetch must not count in tests that compare the number of requests, such as
        // the one expecting a single evaluation request.
        http.requests.clear();
        auth.signInAs(CloudUser{QStringLiteral("u1"), {}, {}});
        http.setHandler([this](const HttpRequest& request) {
            const std::string kind = firstFunction(request);
            if (kind == "suggestSceneChange") {
                // Counted when the handler answers, not when the request is made. A request that
                // is held back or that takes a queued failure does not raise the count.
                ++evaluations;
                return HttpResponse{200,
                    test::functionCallAnswer("suggestSceneChange",
                        {{"sceneName", suggestedScene.toStdString()}, {"moodOrLocation", "x"}, {"reason", "fits"}}),
                    QStringLiteral("application/json")};
            }
            // Turns a name such as "moodChanged" into "mood" and answers "moodUnchanged". An
            // utterance sent through llm.update() is thereby remembered by the classifier without
            // proposing or applying anything.
            const std::string base = kind.substr(0, kind.find("Changed"));
            return HttpResponse{200, test::functionCallAnswer(base + "Unchanged", {{"reason", "nothing new"}}),
                QStringLiteral("application/json")};
        });
        state.sendToUi = [this](Value m) { sent.push_back(std::move(m)); };
        // The position in this list is the scene index sent to the UI: No Scene is 0, Tavern Night
        // 1 and Dungeon Crawl 2.
        state.scenes = {Scene::noScene(), tavernNight(), dungeonCrawl()};
        journal.handler = &handler;
        // With asking off, a result is applied at once. A test that wants proposals turns on the
        // flags it needs.
        setFlags(false, false, false);
    }

    // True makes a result of that kind a pending proposal, false lets it take effect directly. The
    // flags are read when a result arrives, so a test can change them between two results and have
    // a proposal pending while later guesses are applied.
    void setFlags(bool mood, bool location, bool scene)
    {
        Preferences::instance().setBool(PromptedChangesService::askBeforeMoodKey, mood);
        Preferences::instance().setBool(PromptedChangesService::askBeforeLocationKey, location);
        Preferences::instance().setBool(PromptedChangesService::askBeforeSceneKey, scene);
    }

    // Waits until the handling of the result itself is complete. The debounced message and the
    // training follow-up hang on the virtual clock and still need advance().
    void mood(GameMood m, std::optional<LlmTrainingData> r = std::nullopt)
    {
        finished(inference.handleMoodResult(MoodChange{m, QStringLiteral("said ") + moodName(m), std::move(r)}));
    }
    void location(GameLocation l, std::optional<LlmTrainingData> r = std::nullopt)
    {
        finished(inference.handleLocationResult(LocationChange{l, QStringLiteral("went"), std::move(r)}));
    }
    void scene(const Scene& s) { finished(inference.handleSceneResult(SceneChange{s, QStringLiteral("fits")})); }
    void advance(Millis d) { clock.advance(d); }

    // Sent messages with this key.
    [[nodiscard]] std::vector<Value> messages(const char* key) const
    {
        // Tests for the key's presence and not its value, so a "pendingChange" of null, the answer
        // to a dismiss, is collected as well.
        std::vector<Value> out;
        for (const auto& m : sent) {
            if (m.contains(key)) {
                out.push_back(m[key]);
            }
        }
        return out;
    }
    // Takes the first key of each message, which identifies it as long as a message has one key.
    // An empty message would leave nothing to read.
    [[nodiscard]] std::vector<std::string> keys() const
    {
        std::vector<std::string> out;
        for (const auto& m : sent) {
            out.push_back(m.begin().key());
        }
        return out;
    }
    // Journal events as "entity.lifecycle.source=value".
    [[nodiscard]] QStringList events() const { return test::journalLines(handler.events()); }
    // Stored training documents as "guess->truth:outcome/promptVersion", in no fixed order.
    [[nodiscard]] QStringList training()
    {
        // The engine saves records in the background. The loop has to run before the collection is
        // read, or a save just started would be missed. It does not move virtual time, so
        // follow-ups that are not yet due stay out.
        drainEventLoop();
        return test::trainingRecordLines(
            finished(cloud.documents.getCollection(LlmTrainingDataService::collectionPath(QStringLiteral("d1")))));
    }

    // Members are built in this order and destroyed in reverse, and those below hold references or
    // pointers to earlier ones: the inference uses the state, classifier, journal and indicators.
    // A member moved above something it refers to would break that.
    test::TempPreferences prefs;
    test::LogCapture log;
    VirtualClock clock;
    test::FakeCloud cloud;
    test::FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    test::FakeCloudAuth auth;
    // The local prompt text is built from the last part of the key, so a key ending in "/mood"
    // gives "PROMPT mood".
    RemoteConfigService config{[](const QString& key) { return QStringLiteral("PROMPT ") + key.section(u'/', -1); },
        &functions, clock};
    LLMProvider llm{LLMProvider::Options{&functions, &auth, &config, &clock}};
    test::FakeAudioPlayerFactory factory;
    AudioCoordinationProvider audio{factory, clock};
    EngineState state{audio, clock};
    // The id returned here must be the one training() builds its collection path from, otherwise
    // the stored records would not be found.
    LlmTrainingDataService trainingService{LlmTrainingDataService::Options{&cloud.documents,
        []() -> Task<std::optional<QString>> { co_return QStringLiteral("d1"); }}};
    ContextChangeHandler handler{nullptr, &trainingService, {}};
    EngineJournal journal{state, llm};
    WrongSceneIndicatorService indicators{clock};
    // Kept as a replaceable member because the engine's options are fixed at construction. The
    // lambda handed to the inference looks this function up at each call, so a test can swap in
    // other scenes, or a failure, later on.
    std::function<Task<std::vector<Scene>>()> activeScenes = []() -> Task<std::vector<Scene>> {
        co_return std::vector<Scene>{Scene::noScene(), tavernNight(), dungeonCrawl()};
    };
    EngineInference inference{state, llm, journal, indicators,
        EngineInference::Options{[this]() -> Task<std::vector<Scene>> { co_return co_await activeScenes(); }}};
    std::vector<Value> sent;
    // The scene name the fake evaluation answers with. It is read when the request is answered, so
    // it has to be set before the third indicator.
    QString suggestedScene = QStringLiteral("Dungeon Crawl");
    int evaluations = 0;
};

// Payloads are compared whole, so a kind left out of the entries is also asserted to be absent
// from the message.
Value pendingOf(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    Value m = Value::object();
    for (const auto& [k, v] : entries) {
        m[k] = v;
    }
    return m;
}

// ---- results, the debounce and the ignored answers ----

TEST(EngineInference, ProposalsWithin150msReachTheUiAsOneMessageWithTheWholePendingSet)
{
    // Times count from the start of the case, not from the previous step; the loop advances the
    // clock by the difference. Steps therefore have to be listed in ascending order.
    struct Step {
        int atMs;
        std::function<void(InferenceRig&)> result;
    };
    const struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<Value> expected; // "pendingChange" payloads in order
    } cases[] = {
        {"a second mood replaces the first",
            {{0, [](InferenceRig& r) { r.mood(GameMood::Fighting, guessRecord("mood", "Fighting")); }},
                {100, [](InferenceRig& r) { r.mood(GameMood::Action, guessRecord("mood", "Action")); }}},
            {pendingOf({{"moodName", "Action"}})}},
        {"location, mood and scene of one update",
            {{0, [](InferenceRig& r) { r.location(GameLocation::MagicWild); }}, {0, [](InferenceRig& r) { r.mood(GameMood::Ominous); }},
                {50, [](InferenceRig& r) { r.scene(dungeonCrawl()); }}},
            {pendingOf({{"moodName", "Ominous"}, {"locationName", "Magic Wild"}, {"sceneName", "Dungeon Crawl"}})}},
        {"two proposals 200 ms apart",
            {{0, [](InferenceRig& r) { r.mood(GameMood::Fighting); }}, {200, [](InferenceRig& r) { r.location(GameLocation::Cave); }}},
            {pendingOf({{"moodName", "Fighting"}}), pendingOf({{"moodName", "Fighting"}, {"locationName", "Cave"}})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case keeps timers, pending values, journal events and held records of
        // one case out of the next.
        InferenceRig rig;
        rig.setFlags(true, true, true);
        int now = 0;
        for (const auto& s : c.steps) {
            rig.advance(Millis(s.atMs - now));
            now = s.atMs;
            s.result(rig);
        }
        // Together 150 ms after the last step, enough for the last message to go out. With steps
        // at 0 and 100 ms the check falls at 250 ms and finds one message; with steps at 0 and 200
        // ms the first message is out before the second proposal, and the check at 350 ms finds
        // two.
        rig.advance(Millis(149));
        rig.advance(Millis(1));
        // In the 200 ms case the second message names Fighting again beside Cave, because the mood
        // is still pending and the message carries the whole set rather than the latest addition.
        EXPECT_EQ(rig.messages("pendingChange"), c.expected);
        EXPECT_EQ(rig.state.sceneState.mood.value(), GameMood::Casual) << "a proposal changes nothing yet";
    }

    // The record held for "Fighting" is saved with the proposal that replaced it.
    InferenceRig rig;
    rig.setFlags(true, false, true);
    rig.mood(GameMood::Fighting, guessRecord("mood", "Fighting"));
    rig.mood(GameMood::Action, guessRecord("mood", "Action"));
    // No time has passed, so the save belongs to the replacement and not to a follow-up. The truth
    // is the newer proposal, Action, and Action's own record is still held and therefore not
    // listed.
    EXPECT_EQ(rig.training(), QStringList{QStringLiteral("Fighting->Action:incorrect/mood_prompt")});
    // The journal is not debounced: both proposals are in it, although the UI would hear only of
    // the second.
    EXPECT_EQ(rig.events(),
        (QStringList{QStringLiteral("mood.proposed.llm=Fighting"), QStringLiteral("mood.proposed.llm=Action")}));
}

TEST(EngineInference, UnknownEqualAndUnspecifiedResultsChangeNothing)
{
    const struct Case {
        const char* what;
        std::function<void(InferenceRig&)> result;
    } cases[] = {
        {"Unknown mood", [](InferenceRig& r) { r.mood(GameMood::Unknown, guessRecord("mood", "Unknown")); }},
        {"the current mood", [](InferenceRig& r) { r.mood(GameMood::Casual, guessRecord("mood", "Casual")); }},
        {"Unspecified location", [](InferenceRig& r) { r.location(GameLocation::Unspecified); }},
        {"the current location",
            [](InferenceRig& r) {
                // The location starts unspecified, so it must be set first for the result to equal
                // the current one.
                finished(r.state.sceneState.setLocation(GameLocation::Forest));
                r.location(GameLocation::Forest, guessRecord("location", "Forest"));
            }},
        {"the current scene by name",
            [](InferenceRig& r) {
                r.state.currentScene = tavernNight();
                // This scene has the same name but empty mood and location lists. It still counts
                // as the current scene, which shows that the comparison goes by name alone.
                r.scene(Scene(QStringLiteral("Tavern Night")));
            }},
    };
    // Both modes are run because an ignored result must be stopped before the choice between
    // proposing and applying.
    for (const bool ask : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (ask ? " asking" : " applying"));
            InferenceRig rig;
            rig.setFlags(ask, ask, ask);
            c.result(rig);
            // 20 s lies beyond both the 150 ms debounce and the 15 s follow-up, so a message or
            // record that was merely delayed would show up here.
            rig.advance(Millis(20000));
            EXPECT_TRUE(rig.sent.empty());
            EXPECT_TRUE(rig.events().isEmpty());
            EXPECT_TRUE(rig.training().isEmpty());
            // An ignored result must not leave a change time either, or a later change could be
            // taken for a correction of something that never happened.
            EXPECT_FALSE(rig.inference.lastLlmMoodChangeAt || rig.inference.lastLlmLocationChangeAt
                || rig.inference.lastLlmSceneChangeAt);
        }
    }
}

// ---- apply and dismiss ----

TEST(EngineInference, ApplyingASelectionSoloOrAsRoomHost)
{
    // Being in a room changes nothing for a member; only the host's selection goes out under the
    // room key. The host's own mood stays Casual at this point, since applying there sends the
    // value out without setting it locally.
    const struct Case {
        const char* what;
        bool inRoom, isHost;
        const char* key;
        GameMood moodAfter;
    } cases[] = {
        {"solo", false, false, "batchedPendingUiApply", GameMood::Fighting},
        {"room member", true, false, "batchedPendingUiApply", GameMood::Fighting},
        {"room host", true, true, "batchedPendingRoomApply", GameMood::Casual},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InferenceRig rig;
        rig.setFlags(true, true, true);
        rig.state.inRoom = c.inRoom;
        rig.state.isHost = c.isHost;
        rig.mood(GameMood::Fighting, guessRecord("mood", "Fighting"));
        rig.location(GameLocation::Cave, guessRecord("location", "Cave"));
        // Lets the debounced proposal message go out, so that clearing the sent list afterwards
        // leaves just what the apply sends.
        rig.advance(Millis(150));
        rig.sent.clear();

        // The repeated "mood" collapses into one kind and the number 7 is skipped. The result may
        // be dereferenced only because at least one known kind remains; a selection without one
        // gives an empty optional.
        rig.inference.applyPendingChangeSelection(*pendingKindsFromSelection(Value::array({"mood", "mood", 7})));
        drainEventLoop();
        Value applied = Value::object();
        applied["mood"] = moodIndex(GameMood::Fighting);
        Value expected = Value::object();
        expected[c.key] = applied;
        ASSERT_EQ(rig.sent.size(), 2u);
        EXPECT_EQ(rig.sent[0], expected);
        // The null tells the UI that nothing is pending any more. It follows the applied values
        // and is sent even though the location was not chosen.
        EXPECT_EQ(rig.sent[1], Value::parse(R"({"pendingChange":null})"));
        EXPECT_EQ(rig.state.sceneState.mood.value(), c.moodAfter);
        // A selection ends the whole pending set, not only the kinds it names.
        EXPECT_FALSE(rig.inference.pendingMood() || rig.inference.pendingLocation());
        // Each ending carries its proposal's correlation id; the unchosen location is dismissed.
        EXPECT_EQ(rig.events(),
            (QStringList{QStringLiteral("mood.proposed.llm=Fighting"), QStringLiteral("location.proposed.llm=Cave"),
                QStringLiteral("mood.applied.pendingApply=Fighting"),
                QStringLiteral("location.dismissed.pendingApply=Cave")}));
        const auto& events = rig.handler.events();
        // Stops the case before the indexing below if an event is missing. Indices 0 and 1 are the
        // proposals, 2 and 3 their endings in the same order.
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[2].correlationId, events[0].correlationId);
        EXPECT_EQ(events[3].correlationId, events[1].correlationId);
        // The prior value is the mood before the apply, which holds for the host too.
        EXPECT_EQ(events[2].priorValue, QStringLiteral("Casual"));
        // The chosen mood's record is saved at once, as the user has confirmed it. The dismissed
        // location's record is still waiting.
        EXPECT_EQ(rig.training(), QStringList{QStringLiteral("Fighting->Fighting:correct/mood_prompt")});
        // The dismissed location's record follows up 15 s later with what was kept.
        rig.advance(Millis(15000));
        // The location was never set, so what was kept is "No Location" and the guess Cave is
        // labelled incorrect.
        EXPECT_EQ(rig.training(),
            (QStringList{QStringLiteral("Cave->No Location:incorrect/location_prompt"),
                QStringLiteral("Fighting->Fighting:correct/mood_prompt")}));
    }
}

// A proposal repeated while it is pending is dropped by the journal; its ending must still
// carry the id the journal holds for it. Another value gets a new id.
TEST(EngineInference, ARepeatedProposalKeepsItsCorrelationId)
{
    const struct Case {
        const char* what;
        std::function<void(InferenceRig&)> proposeTwice;
        const char* kind;
    } cases[] = {
        {"mood",
            [](InferenceRig& r) {
                r.mood(GameMood::Fighting);
                r.mood(GameMood::Fighting);
            },
            "mood"},
        {"location",
            [](InferenceRig& r) {
                r.location(GameLocation::Cave);
                r.location(GameLocation::Cave);
            },
            "location"},
        {"scene",
            [](InferenceRig& r) {
                r.scene(dungeonCrawl());
                r.scene(dungeonCrawl());
            },
            "scene"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InferenceRig rig;
        rig.setFlags(true, true, true);
        c.proposeTwice(rig);
        rig.advance(Millis(150));
        rig.inference.applyPendingChangeSelection(*pendingKindFromItem(Value(c.kind)));
        drainEventLoop();
        const auto& events = rig.handler.events();
        // Two events and not three: the second proposal of the same value is not journaled. Had
        // the engine taken a new id for it, the applied event would point to a proposal the
        // journal does not contain.
        ASSERT_EQ(events.size(), 2u) << rig.events().join(u' ').toStdString();
        EXPECT_EQ(events[0].lifecycle, ContextChangeLifecycle::proposed);
        EXPECT_EQ(events[1].lifecycle, ContextChangeLifecycle::applied);
        EXPECT_EQ(events[1].correlationId, events[0].correlationId);
    }
    InferenceRig rig;
    rig.setFlags(true, false, false);
    rig.mood(GameMood::Fighting);
    // The id is copied before the second proposal, which replaces the pending one along with its
    // id.
    const auto first = rig.inference.pendingMoodCorrelationId();
    rig.mood(GameMood::Ominous);
    EXPECT_NE(rig.inference.pendingMoodCorrelationId(), first);
}

TEST(EngineInference, CommandsNamingNothingPendingSendNothingButADismissAlwaysAnswers)
{
    InferenceRig rig;
    rig.setFlags(true, false, true);
    rig.mood(GameMood::Fighting);
    // The selection names a known kind, but no scene is pending, so the command does nothing and
    // the mood stays pending. Unchosen kinds are dismissed only when the selection also names
    // something that is pending.
    rig.inference.applyPendingChangeSelection(*pendingKindFromItem(Value("scene")));
    EXPECT_FALSE(pendingKindFromItem(Value("music")));
    EXPECT_FALSE(pendingKindsFromSelection(Value::array({"music", 3})));
    // No time has passed since the proposal, so its debounced message is not due yet and an empty
    // list means that the command sent nothing.
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_TRUE(rig.inference.pendingMood());

    rig.inference.dismissPendingChange();
    // The second dismiss finds nothing pending. It is still answered with null, but it adds no
    // journal event: two messages below against one dismissed event.
    rig.inference.dismissPendingChange();
    // Well past the debounce. The dismiss must have cancelled the timer, or the proposal message
    // would arrive after the null and show the user a change that is gone.
    rig.advance(Millis(1000));
    EXPECT_EQ(rig.keys(), (std::vector<std::string>{"pendingChange", "pendingChange"}));
    EXPECT_EQ(rig.messages("pendingChange"), (std::vector<Value>{nullptr, nullptr}));
    EXPECT_EQ(rig.events(),
        (QStringList{QStringLiteral("mood.proposed.llm=Fighting"), QStringLiteral("mood.dismissed.pendingApply=Fighting")}));
    EXPECT_FALSE(rig.inference.hasPendingChangeTimer());
}

TEST(EngineInference, AnAppliedSceneGoesOutWithItsPayload)
{
    InferenceRig rig;
    rig.setFlags(false, false, true);
    rig.scene(dungeonCrawl());
    // Applies everything pending without waiting for the 150 ms to pass; an apply does not depend
    // on the proposal message having been sent.
    rig.inference.applyPendingChange();
    const Value payload = rig.messages("batchedPendingUiApply").at(0)["scene"];
    // The index is the position in state.scenes, and the mood and location lists are translated to
    // their indices in the scene's own order.
    EXPECT_EQ(payload,
        Value::parse(R"({"index":2,"name":"Dungeon Crawl","sceneMoodIndices":[2,4],"sceneLocationIndices":[7,3]})"));
    EXPECT_EQ(rig.state.currentScene.name, QStringLiteral("Dungeon Crawl"));
    // A scene missing from the list gets index -1, and empty mood and location lists are left out
    // instead of being sent as empty arrays.
    EXPECT_EQ(scenePayload(Scene(QStringLiteral("Elsewhere")), rig.state.scenes),
        Value::parse(R"({"index":-1,"name":"Elsewhere"})"));
}

// ---- the prompted-changes offer ----

// A correction by hand goes through the engine's dispatcher (see its tests); a second
// classifier scene within 30 s is a correction too.
TEST(EngineInference, ASecondClassifierSceneWithin30sOffersTheFlags)
{
    // Asking is off, so both scenes are applied and sent. The first one starts the 30 s window,
    // the second arrives 10 s into it, and that correction brings the offer once.
    InferenceRig rig;
    rig.scene(tavernNight());
    rig.advance(Millis(10000));
    rig.scene(dungeonCrawl());
    EXPECT_EQ(rig.messages("showPromptedChangesModal").size(), 1u);
    EXPECT_EQ(rig.messages("scene").size(), 2u);
}

// ---- training follow-ups ----

TEST(EngineInference, ImperativeCommandsAreAppliedWithoutAFollowUp)
{
    // The expected record reads guess, then truth. With nothing held, the current mood stands in
    // as the guess, giving Casual->Fighting; with Ominous held, that record is labelled instead.
    // When the imperative result is itself only proposed, nothing is saved.
    const struct Case {
        const char* what;
        bool heldGuess;
        bool proposal; // asking on, Ominous proposed with its record, then the flag set to ask
        bool ask;
        QStringList expected;
        bool pending;
    } cases[] = {
        {"nothing held", false, false, false, {QStringLiteral("Casual->Fighting:incorrect/imperative_mood_no_pending")},
            false},
        {"a guess held", true, false, false, {QStringLiteral("Ominous->Fighting:incorrect/mood_prompt")}, false},
        {"asking: proposed, its record not kept", false, false, true, {}, true},
        {"a proposal's record held, asking turned off", false, true, false,
            {QStringLiteral("Ominous->Fighting:incorrect/mood_prompt")}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InferenceRig rig;
        // An utterance in the last minute, as the classifier keeps them.
        startDetached(rig.llm.update(QStringLiteral("attack!"), GameLocation::Unspecified, GameMood::Casual,
            Scene::noScene(), {}));
        // Gives the detached update time to run. The assertion after it makes sure the utterance
        // is really in the classifier's memory before the case goes on.
        rig.advance(Millis(1000));
        ASSERT_EQ(rig.llm.promptsFromPastMinute(), QStringList{QStringLiteral("attack!")});
        if (c.heldGuess) {
            LlmTrainingData unapplied = guessRecord("mood", "Ominous");
            // Holds a guess that was never applied or proposed: the mood is still Casual and
            // nothing is pending, only the record waits for its answer.
            rig.inference.handlePendingTrainingRecord(unapplied);
        }
        if (c.proposal) {
            rig.setFlags(true, false, true);
            rig.mood(GameMood::Ominous, guessRecord("mood", "Ominous"));
        }
        // Set after the optional proposal, because that step needs asking on while the imperative
        // result below must meet the flag of the case.
        rig.setFlags(c.ask, false, true);
        // Puts a change time in place by hand, so that the check further down can see it being
        // cleared.
        rig.inference.lastLlmMoodChangeAt = rig.clock.monotonicMicros();
        rig.mood(GameMood::Fighting, guessRecord("mood", "Fighting", true));
        EXPECT_FALSE(rig.inference.lastLlmMoodChangeAt) << "an imperative result is a correction";
        // In the last case the Ominous proposal outlives the imperative change: its record is used
        // up, but the proposal itself still waits for an answer.
        EXPECT_EQ(rig.inference.pendingMood().has_value(), c.pending);
        // Past the 15 s follow-up, so a record that the imperative result had left waiting would
        // be saved by now and appear as an extra entry.
        rig.advance(Millis(20000));
        EXPECT_EQ(rig.training(), c.expected);
    }
}

// A manual change is the user's answer to the proposal of its kind: the proposal's record is
// saved at once with the user's value, and nothing else stands for the change.
TEST(EngineInference, AManualChangeAnswersTheRecordOfAProposal)
{
    // Neither the age of the proposal nor speech heard since may change the outcome: one record,
    // that of the proposal, with the user's value as the truth. In the last two cases 62 s have
    // passed when the manual change comes.
    const struct Case {
        const char* what;
        bool mood; // else the location
        Millis before;
        bool speech; // an utterance in the minute before the manual change
        QStringList expected;
    } cases[] = {
        {"a mood 5 s after its proposal", true, Millis(5000), false,
            {QStringLiteral("Fighting->Ominous:incorrect/mood_prompt")}},
        {"a mood over a minute later, speech heard", true, Millis(61000), true,
            {QStringLiteral("Fighting->Ominous:incorrect/mood_prompt")}},
        {"a location over a minute later, speech heard", false, Millis(61000), true,
            {QStringLiteral("Tavern->Cave:incorrect/location_prompt")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InferenceRig rig;
        // Asks only for the kind under test; asking for scenes stays on, though no scene is
        // involved.
        rig.setFlags(c.mood, !c.mood, true);
        if (c.mood) {
            rig.mood(GameMood::Fighting, guessRecord("mood", "Fighting"));
        } else {
            rig.location(GameLocation::Tavern, guessRecord("location", "Tavern"));
        }
        rig.advance(c.before);
        if (c.speech) {
            startDetached(rig.llm.update(QStringLiteral("into the dark"), GameLocation::Unspecified, GameMood::Casual,
                Scene::noScene(), {}));
            rig.advance(Millis(1000));
            ASSERT_FALSE(rig.llm.promptsFromPastMinute().isEmpty());
        }
        // As the dispatcher does: the hook, then the new value.
        if (c.mood) {
            // The hook runs while the old value is still in the state, the order the engine's
            // callers keep, so it gets the new value by name.
            rig.inference.onManualMoodChange(QStringLiteral("Ominous"));
            finished(rig.state.sceneState.setMood(GameMood::Ominous));
        } else {
            rig.inference.onManualLocationChange(QStringLiteral("Cave"));
            finished(rig.state.sceneState.setLocation(GameLocation::Cave));
        }
        // Read without advancing the clock, which shows that the record is saved by the hook
        // itself and not by a later follow-up.
        EXPECT_EQ(rig.training(), c.expected);
        // Applying the proposal later has no record left to label.
        rig.inference.applyPendingChangeSelection(PendingKinds{c.mood, !c.mood, false});
        rig.advance(Millis(20000));
        EXPECT_EQ(rig.training(), c.expected);
    }
}

// A held record is saved before another takes its place, and applying a proposal labels
// the record of that proposal and any record held for its kind with the applied value.
TEST(EngineInference, AProposalKeepsItsOwnRecordUntilItEnds)
{
    // Two records can wait for the same kind at once: the one belonging to the proposal and one
    // from another guess. Both have to receive the applied value, and neither may be lost or saved
    // twice.
    const struct Case {
        const char* what;
        std::function<void(InferenceRig&)> meanwhile;
        QStringList afterApply;
        QStringList afterFollowUps;
    } cases[] = {
        {"an unapplied guess arrives",
            [](InferenceRig& r) {
                // This record arrives while Fighting is pending. It must not push out the
                // proposal's record, so both are labelled with Fighting when the proposal is
                // applied: Action as incorrect, Fighting as correct.
                LlmTrainingData unapplied = guessRecord("mood", "Action");
                r.inference.handlePendingTrainingRecord(unapplied);
            },
            {QStringLiteral("Action->Fighting:incorrect/mood_prompt"),
                QStringLiteral("Fighting->Fighting:correct/mood_prompt")},
            {QStringLiteral("Action->Fighting:incorrect/mood_prompt"),
                QStringLiteral("Fighting->Fighting:correct/mood_prompt")}},
        {"asking turned off, a guess applied",
            [](InferenceRig& r) {
                // With asking off, Lamenting becomes the current mood and starts its own follow-up
                // while the Fighting proposal stays pending.
                r.setFlags(false, false, true);
                r.mood(GameMood::Lamenting, guessRecord("mood", "Lamenting"));
            },
            {QStringLiteral("Fighting->Fighting:correct/mood_prompt"),
                QStringLiteral("Lamenting->Fighting:incorrect/mood_prompt")},
            {QStringLiteral("Fighting->Fighting:correct/mood_prompt"),
                QStringLiteral("Lamenting->Fighting:incorrect/mood_prompt")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InferenceRig rig;
        rig.setFlags(true, false, true);
        rig.mood(GameMood::Fighting, guessRecord("mood", "Fighting"));
        c.meanwhile(rig);
        // Stays well below the 15 s of a follow-up, so the records read after the apply can only
        // come from the apply.
        rig.advance(Millis(1000));
        rig.inference.applyPendingChangeSelection(PendingKinds{true, false, false});
        EXPECT_EQ(rig.training(), c.afterApply);
        // Now 16 s after the guesses. A follow-up that was not ended by the apply would save a
        // record again here.
        rig.advance(Millis(15000));
        EXPECT_EQ(rig.training(), c.afterFollowUps);
    }
}

// ---- wrong-scene indicators ----

TEST(WrongSceneIndicatorService, MoreThanTwoIndicatorsWithin30MinutesCount)
{
    // An answer is true once more than two indicators are in the window. With times 0, 1000 and
    // 1801 the first is 1801 s old at the third call and is dropped, leaving two and the answer
    // false; at exactly 1800 s it still counts and the answer is true.
    const struct Case {
        const char* what;
        std::vector<int> addedAtSeconds;
        std::vector<bool> answers;
        std::size_t kept;
    } cases[] = {
        {"three in a row", {0, 10, 20}, {false, false, true}, 3},
        {"the first one aged out", {0, 1000, 1801}, {false, false, false}, 2},
        {"the first one exactly 1800 s old", {0, 1000, 1800}, {false, false, true}, 3},
        {"a fourth", {0, 1, 2, 3}, {false, false, true, true}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualClock clock;
        WrongSceneIndicatorService service(clock);
        service.addTranscription(QStringLiteral("old words"));
        int now = 0;
        for (std::size_t i = 0; i < c.addedAtSeconds.size(); ++i) {
            clock.advance(Millis((c.addedAtSeconds[i] - now) * 1000));
            now = c.addedAtSeconds[i];
            // The two kinds alternate, so three in the window always include both: they share one
            // count rather than having one each.
            const bool answer = i % 2 == 0 ? service.addLlmMismatchIndicator(QStringLiteral("Fighting"), QStringLiteral("p"))
                                           : service.addManualOutOfSceneIndicator(QStringLiteral("Cave"));
            EXPECT_EQ(answer, c.answers[i]) << "indicator " << i;
        }
        EXPECT_EQ(service.getRecentIndicators().size(), c.kept);
        // Transcriptions age by the same limit. The one added at the start is still there at 1800
        // s and gone at 1801 s.
        EXPECT_EQ(service.getRecentTranscriptions().size(), now > 1800 ? 0u : 1u);
    }

    VirtualClock clock;
    WrongSceneIndicatorService service(clock);
    EXPECT_EQ(service.transcriptBlock(), QStringLiteral("(no transcriptions)"));
    EXPECT_FALSE(service.getMostRecentMoodOrLocationGuess());
    service.addManualOutOfSceneIndicator(QStringLiteral("Cave"));
    service.addLlmMismatchIndicator(QStringLiteral("Fighting"), QStringLiteral("we fight"));
    service.addTranscription(QStringLiteral("we fight"));
    clock.advance(Millis(1500));
    service.addTranscription(QStringLiteral("again"));
    // Cave and Fighting were added at the same virtual moment; the answer is Fighting, the later
    // of the two.
    EXPECT_EQ(service.getMostRecentMoodOrLocationGuess(), QStringLiteral("Fighting"));
    // The block prints local time, so the clock's starting moment is given in UTC and converted. A
    // fixed text would match in one time zone only.
    const QString start =
        QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QString later = QDateTime(QDate(2026, 1, 1), QTime(12, 0, 1, 500), Qt::UTC)
                              .toLocalTime()
                              .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Entries are in the order they were added, separated by a line break without one at the end,
    // and carry milliseconds: the 1500 ms advance gives the second one its .500.
    EXPECT_EQ(service.transcriptBlock(),
        u'[' + start + QStringLiteral(".000] we fight\n[") + later + QStringLiteral(".500] again"));
    // Clearing concerns the indicators alone. The transcriptions stay, as they are still the
    // context for the next evaluation.
    service.clearIndicators();
    EXPECT_TRUE(service.getRecentIndicators().empty());
    EXPECT_EQ(service.getRecentTranscriptions().size(), 2u);
}

// Three is the smallest number that starts an evaluation. The loop is drained once at the end,
// which lets the evaluation run through on the fake backend; a proposal message still needs the
// 150 ms.
void threeIndicators(InferenceRig& rig, const char* guess = "Fighting")
{
    for (int i = 0; i < 3; ++i) {
        rig.inference.handleWrongSceneIndicator(WrongSceneIndicatorEvent{QStringLiteral("we fight"),
            QString::fromLatin1(guess)});
    }
    drainEventLoop();
}

TEST(EngineInference, TheThirdIndicatorStartsOneEvaluationAtATime)
{
    InferenceRig rig;
    rig.setFlags(false, false, true);
    // Held requests keep the evaluation in flight, which makes the state between its start and its
    // end observable.
    rig.http.holdRequests(true);
    rig.inference.handleWrongSceneIndicator({QStringLiteral("p"), QStringLiteral("Fighting")});
    rig.inference.handleWrongSceneIndicator({QStringLiteral("p"), QStringLiteral("Fighting")});
    drainEventLoop();
    EXPECT_FALSE(rig.inference.isEvaluatingWrongScene());
    rig.inference.handleWrongSceneIndicator({QStringLiteral("p"), QStringLiteral("Fighting")});
    drainEventLoop();
    EXPECT_TRUE(rig.inference.isEvaluatingWrongScene());
    // Arrives during the evaluation with the threshold already exceeded. It must not start a
    // second one, and the request count of one below proves that it did not.
    rig.inference.handleWrongSceneIndicator({QStringLiteral("p"), QStringLiteral("Fighting")});
    drainEventLoop();
    EXPECT_EQ(rig.http.requests.size(), 1u);
    rig.http.holdRequests(false);
    rig.http.release();
    drainEventLoop();
    EXPECT_EQ(rig.evaluations, 1);
    EXPECT_FALSE(rig.inference.isEvaluatingWrongScene());
    // A completed evaluation clears the indicators, including the fourth one that came in while it
    // ran.
    EXPECT_TRUE(rig.indicators.getRecentIndicators().empty());
    EXPECT_EQ(rig.inference.pendingScene()->name, QStringLiteral("Dungeon Crawl"));
}

// Proposing and applying follow the target scene's lists alike: a value the scene forbids
// is never set.
TEST(EngineInference, AWrongSceneResultProposesOrAppliesWhatTheNewSceneAllows)
{
    // An empty expected value means the kind keeps its current value. For the first case, Casual
    // and Forest are not in Dungeon Crawl's lists, so the allowed guess Fighting and the first
    // location, Dungeon, are taken. A refused guess such as Whimsical gives way to Fighting, the
    // first mood, but only if the current mood is refused as well.
    const struct Case {
        const char* what;
        GameMood mood;
        GameLocation location;
        const char* guess;
        Scene target;
        std::optional<GameMood> expectedMood;
        std::optional<GameLocation> expectedLocation;
        // "Adjusted" is the reason when the current mood was refused, "preserved" when the current
        // mood was allowed and the guess replaced it. Null means that no mood change is expected.
        const char* moodReason;
    } cases[] = {
        {"the current values refused", GameMood::Casual, GameLocation::Forest, "Fighting", dungeonCrawl(),
            GameMood::Fighting, GameLocation::Dungeon, "Wrong-scene evaluation adjusted mood suggestion."},
        {"InitiativeCheck reads as Fighting", GameMood::Casual, GameLocation::Forest, "InitiativeCheck", dungeonCrawl(),
            GameMood::Fighting, GameLocation::Dungeon, "Wrong-scene evaluation adjusted mood suggestion."},
        {"a refused guess gives the list's first", GameMood::Casual, GameLocation::Cave, "Whimsical", dungeonCrawl(),
            GameMood::Fighting, std::nullopt, "Wrong-scene evaluation adjusted mood suggestion."},
        {"the current mood allowed, the guess too", GameMood::Fighting, GameLocation::Cave, "Ominous", dungeonCrawl(),
            GameMood::Ominous, std::nullopt, "Wrong-scene evaluation preserved inferred mood."},
        {"the current mood allowed, the guess refused", GameMood::Casual, GameLocation::Tavern, "Fighting", tavernNight(),
            std::nullopt, std::nullopt, nullptr},
        {"a location guess", GameMood::Fighting, GameLocation::Forest, "castle", dungeonCrawl(), std::nullopt,
            GameLocation::Dungeon, nullptr},
        {"a scene that allows all", GameMood::Casual, GameLocation::Forest, "Lamenting", Scene(QStringLiteral("Open")),
            GameMood::Lamenting, std::nullopt, "Wrong-scene evaluation preserved inferred mood."},
    };
    for (const bool ask : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (ask ? " proposed" : " applied"));
            InferenceRig rig;
            // Only the scene flag varies. Mood and location are not asked for on their own, yet
            // they are proposed along with the scene when it is asked for, and applied along with
            // it when it is not.
            rig.setFlags(false, false, ask);
            const Scene target = c.target;
            // A lambda's captures live in the lambda object and not in the coroutine it starts.
            // Keeping it in rig.activeScenes holds the copied scene alive while the task runs; a
            // temporary lambda would leave the task with a dangling capture.
            rig.activeScenes = [target]() -> Task<std::vector<Scene>> {
                co_return std::vector<Scene>{tavernNight(), target};
            };
            rig.suggestedScene = target.name.toUpper(); // matched ignoring case
            // Not one of the active scenes, so every target differs from the current scene and the
            // evaluation has something to change.
            rig.state.currentScene = Scene(QStringLiteral("Somewhere"));
            finished(rig.state.sceneState.setMood(c.mood));
            finished(rig.state.sceneState.setLocation(c.location));
            rig.indicators.addTranscription(QStringLiteral("the goblins charge"));
            threeIndicators(rig, c.guess);
            rig.advance(Millis(150));
            ASSERT_EQ(rig.evaluations, 1);
            if (ask) {
                EXPECT_EQ(rig.inference.pendingScene()->name, target.name);
                EXPECT_EQ(rig.inference.pendingMood(), c.expectedMood);
                EXPECT_EQ(rig.inference.pendingLocation(), c.expectedLocation);
                // Scene, mood and location of one evaluation go out as a single message, through
                // the same debounce as classifier proposals.
                EXPECT_EQ(rig.messages("pendingChange").size(), 1u);
                EXPECT_EQ(rig.state.currentScene.name, QStringLiteral("Somewhere"));
                const auto& events = rig.handler.events();
                ASSERT_FALSE(events.empty());
                // The journal takes the utterance from the recorded transcriptions, not from the
                // phrase "we fight" that came with the indicators.
                EXPECT_EQ(events[0].utterance, QStringLiteral("the goblins charge"));
                if (c.moodReason) {
                    // The scene is journaled first and the mood second, so the mood's reason is
                    // found at index 1.
                    ASSERT_GE(events.size(), 2u);
                    EXPECT_EQ(events[1].reason, QString::fromLatin1(c.moodReason));
                }
                ASSERT_TRUE(rig.inference.wrongSceneSuggestion());
                // Applying it keeps the evaluation's training records.
                rig.inference.applyPendingChange();
                // The evaluation makes one record for each mood or location it proposed and none
                // for the scene, so a case that changes the scene alone stores nothing.
                EXPECT_EQ(rig.training().size(), int(c.expectedMood.has_value()) + int(c.expectedLocation.has_value()));
                EXPECT_FALSE(rig.inference.wrongSceneSuggestion());
            } else {
                EXPECT_EQ(rig.messages("scene").size(), 1u);
                EXPECT_FALSE(rig.inference.pendingScene());
            }
            // Reached by both modes: the proposal has been applied by now, so asking first or
            // applying directly must end in the same scene, mood and location.
            EXPECT_EQ(rig.state.currentScene.name, target.name);
            EXPECT_EQ(rig.state.sceneState.mood.value(), c.expectedMood.value_or(c.mood));
            EXPECT_EQ(rig.state.sceneState.location.value(), c.expectedLocation.value_or(c.location));
        }
    }
}

// An applied wrong-scene proposal labels the classifier's record held for its kind with the
// value the user accepted; the evaluation's own record is made only for a kind without one.
// A classifier proposal the evaluation displaces without a replacement follows up as a
// dismissed one.
TEST(EngineInference, AWrongSceneProposalAndTheClassifierRecordsOfItsKinds)
{
    // In the expected records "-" means that the evaluation had no location guess, because its
    // indicators named a mood. The guess "castle" is read as Dungeon, and since Tavern Night
    // refuses that, the record becomes Dungeon->Tavern.
    const struct Case {
        const char* what;
        bool askMood;
        std::function<void(InferenceRig&)> classifier;
        const char* guess;
        Scene target;
        QStringList afterApply;
        QStringList afterFollowUps;
    } cases[] = {
        {"an applied classifier mood's follow-up is running", false,
            [](InferenceRig& r) { r.mood(GameMood::Ominous, guessRecord("mood", "Ominous")); }, "Fighting", dungeonCrawl(),
            {QStringLiteral("-->Dungeon:correct/wrong_scene_location"),
                QStringLiteral("Ominous->Fighting:incorrect/mood_prompt")},
            {QStringLiteral("-->Dungeon:correct/wrong_scene_location"),
                QStringLiteral("Ominous->Fighting:incorrect/mood_prompt")}},
        {"a classifier proposal replaced by the evaluation's mood", true,
            [](InferenceRig& r) { r.mood(GameMood::Lamenting, guessRecord("mood", "Lamenting")); }, "Fighting", dungeonCrawl(),
            {QStringLiteral("-->Dungeon:correct/wrong_scene_location"),
                QStringLiteral("Lamenting->Fighting:incorrect/mood_prompt")},
            {QStringLiteral("-->Dungeon:correct/wrong_scene_location"),
                QStringLiteral("Lamenting->Fighting:incorrect/mood_prompt")}},
        {"a classifier proposal the evaluation leaves without a mood", true,
            [](InferenceRig& r) { r.mood(GameMood::Fighting, guessRecord("mood", "Fighting")); }, "castle", tavernNight(),
            {QStringLiteral("Dungeon->Tavern:correct/wrong_scene_location")},
            {QStringLiteral("Dungeon->Tavern:correct/wrong_scene_location"),
                QStringLiteral("Fighting->Casual:incorrect/mood_prompt")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InferenceRig rig;
        // The mood flag decides how the classifier's mood meets the evaluation: applied with a
        // follow-up running, or still pending as a proposal.
        rig.setFlags(c.askMood, false, true);
        const Scene target = c.target;
        rig.activeScenes = [target]() -> Task<std::vector<Scene>> { co_return std::vector<Scene>{tavernNight(), target}; };
        rig.suggestedScene = target.name;
        rig.state.currentScene = Scene(QStringLiteral("Somewhere"));
        c.classifier(rig);
        threeIndicators(rig, c.guess);
        // One second is enough for the proposal to be out and too short for a follow-up, so the
        // records read next come from the apply.
        rig.advance(Millis(1000));
        ASSERT_EQ(rig.inference.pendingScene()->name, target.name);
        rig.inference.applyPendingChange();
        // In the first two cases the classifier's mood record gets Fighting as its truth and no
        // second mood record is made. In the third the displaced Fighting proposal is not listed
        // yet, since it waits for its follow-up.
        EXPECT_EQ(rig.training(), c.afterApply);
        rig.advance(Millis(15000));
        // The third case gains Fighting->Casual: Tavern Night allows the current Casual, so no
        // mood was proposed, and the follow-up records the mood that was kept.
        EXPECT_EQ(rig.training(), c.afterFollowUps);
        // Another minute of virtual time shows that no record is stored twice by a timer left
        // running.
        rig.advance(Millis(60000));
        EXPECT_EQ(rig.training(), c.afterFollowUps);
    }
}

TEST(EngineInference, AnAppliedWrongSceneInARoomAsHostGoesToTheRoom)
{
    InferenceRig rig;
    rig.state.inRoom = true;
    rig.state.isHost = true;
    finished(rig.state.sceneState.setLocation(GameLocation::Forest));
    threeIndicators(rig, "Fighting");
    // As host, the mood and location the new scene requires are sent out after the scene, in this
    // order. The host's own state keeps Casual and Forest, and the journal has an applied event
    // for the scene only.
    EXPECT_EQ(rig.keys(), (std::vector<std::string>{"scene", "mood", "location"}));
    EXPECT_EQ(rig.messages("mood")[0], moodIndex(GameMood::Fighting));
    EXPECT_EQ(rig.messages("location")[0], locationIndex(GameLocation::Dungeon));
    EXPECT_EQ(rig.state.sceneState.mood.value(), GameMood::Casual);
    EXPECT_EQ(rig.state.sceneState.location.value(), GameLocation::Forest);
    EXPECT_EQ(rig.events(), QStringList{QStringLiteral("scene.applied.wrongSceneEval=Dungeon Crawl")});
}

TEST(EngineInference, AnEvaluationThatLeadsNowhereOnlyClearsTheIndicators)
{
    const struct Case {
        const char* what;
        const char* currentScene;
        const char* suggestion;
    } cases[] = {
        {"the current scene in other letters", "Dungeon Crawl", "dungeon crawl"},
        {"a scene that is not active", "No Scene", "Moon Base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InferenceRig rig;
        // One side is a QString, so this compares the text and not the two pointers.
        rig.state.currentScene = c.currentScene == QStringLiteral("Dungeon Crawl") ? dungeonCrawl() : Scene::noScene();
        rig.suggestedScene = QString::fromLatin1(c.suggestion);
        threeIndicators(rig);
        rig.advance(Millis(1000));
        // Confirms that the evaluation did run, so the silence checked below is its outcome and
        // not the lack of one. With asking off, a usable answer would have been sent straight
        // away.
        EXPECT_EQ(rig.evaluations, 1);
        EXPECT_TRUE(rig.sent.empty());
        EXPECT_TRUE(rig.events().isEmpty());
        // An answer that changes nothing still counts as an answer. With the indicators cleared,
        // three new ones are needed before the classifier is asked again.
        EXPECT_TRUE(rig.indicators.getRecentIndicators().empty());
        EXPECT_FALSE(rig.inference.isEvaluatingWrongScene());
    }
}

TEST(EngineInference, AFailedEvaluationKeepsTheIndicatorsAndClearsTheFlag)
{
    const struct Case {
        const char* what;
        std::function<void(InferenceRig&)> fail;
        const char* logged;
    } cases[] = {
        {"the classifier's request fails", [](InferenceRig& r) { r.http.enqueueFailure(QStringLiteral("offline")); },
            "LumroTaskHandlerCore WARNING Wrong scene evaluation failed: Exception: offline"},
        {"the scenes cannot be read",
            [](InferenceRig& r) {
                r.activeScenes = []() -> Task<std::vector<Scene>> {
                    throw Exception("no scenes");
                    // Never reached, but it makes the lambda a coroutine. The exception is then
                    // raised inside the task and surfaces where the engine awaits it, instead of
                    // being thrown by a plain function call.
                    co_return std::vector<Scene>{};
                };
            },
            "LumroTaskHandlerCore WARNING Wrong scene evaluation failed: Exception: no scenes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InferenceRig rig;
        rig.setFlags(false, false, true);
        // Has to come before the indicators, since the third one starts the evaluation within the
        // helper.
        c.fail(rig);
        threeIndicators(rig);
        // The failure, then its trace, both warnings.
        const auto failed = std::find(rig.log.records.begin(), rig.log.records.end(), QString::fromLatin1(c.logged));
        ASSERT_NE(failed, rig.log.records.end()) << rig.log.records.join(u'\n').toStdString();
        // The trace is read from the record right after the failure, so that record must exist
        // before it is accessed.
        ASSERT_NE(failed + 1, rig.log.records.end());
        EXPECT_TRUE(failed[1].startsWith(QStringLiteral("LumroTaskHandlerCore WARNING #0 "))) << failed[1].toStdString();
        // A failure leaves the three indicators in place. The threshold is still exceeded, so a
        // single further indicator is enough to try again, unlike after an evaluation that was
        // answered.
        EXPECT_EQ(rig.indicators.getRecentIndicators().size(), 3u);
        EXPECT_FALSE(rig.inference.isEvaluatingWrongScene());
        // The next indicator tries again.
        rig.activeScenes = []() -> Task<std::vector<Scene>> { co_return std::vector<Scene>{dungeonCrawl()}; };
        rig.inference.handleWrongSceneIndicator({QStringLiteral("p"), QStringLiteral("Fighting")});
        drainEventLoop();
        // One and not two: the failed attempt never got an answer from the handler, so only the
        // retry is counted.
        EXPECT_EQ(rig.evaluations, 1);
        EXPECT_EQ(rig.inference.pendingScene()->name, QStringLiteral("Dungeon Crawl"));
    }
}

} // namespace
} // namespace lumro
