/*
 * Feeds answerOffline request bodies in JSON and checks which declared function the answer calls
 * and with what arguments. declarationsFor and request build such a body, and callOf finds the
 * call inside the answer. One parameterised test runs a table of mood and location texts along
 * that path; the tests after it cover scene changes, scene suggestions, unusable requests and
 * request bodies read from disk. The tests share constants but no changing state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/offline_responder.h"

using lumro::Value;
using lumro::backend::answerOffline;

namespace {

// kind is the prefix of the function and argument names: "mood" gives moodChanged, moodUnchanged,
// moodSceneGuess and moodGeneralGuess. The two enums differ when a scene allows just some values:
// sceneEnum bounds the scene guess, allEnum the general guess.
Value declarationsFor(const std::string& kind, const Value& sceneEnum, const Value& allEnum)
{
    Value changed = {{"name", kind + "Changed"}, {"description", "changed"},
        {"parameters",
            {{"type", "object"},
                {"properties",
                    {{kind + "SceneGuess", {{"type", "string"}, {"enum", sceneEnum}}},
                        {kind + "GeneralGuess", {{"type", "string"}, {"enum", allEnum}}},
                        {"imperative", {{"type", "boolean"}}}, {"reason", {{"type", "string"}}},
                        {"guessConfidence", {{"type", "number"}}}}},
                {"required", Value::array()}}}};
    Value unchanged = {{"name", kind + "Unchanged"}, {"description", "unchanged"},
        {"parameters", {{"type", "object"}, {"properties", {{"reason", {{"type", "string"}}}}}, {"required", {"reason"}}}}};
    return Value::array({changed, unchanged});
}

// text becomes the whole user turn. In the table below it holds context and instructions first,
// then a blank line, then what was said.
Value request(const std::string& text, Value declarations)
{
    Value names = Value::array();
    // The allowed names come from the declarations themselves, so the two lists cannot disagree.
    // An empty declarations array gives an empty list, which the error test uses.
    for (const Value& d : declarations) {
        names.push_back(d["name"]);
    }
    return {{"system_instruction", {{"parts", Value::array({{{"text", "classify"}}})}}},
        {"contents", Value::array({{{"role", "user"}, {"parts", Value::array({{{"text", text}}})}}})},
        {"tools", Value::array({{{"functionDeclarations", declarations}}})},
        {"tool_config", {{"function_calling_config", {{"mode", "ANY"}, {"allowed_function_names", names}}}}}};
}

// The result refers into answer, so the caller has to keep answer in a variable while it uses the
// call. The lookup is const and adds no missing keys, so the whole path must exist.
const Value& callOf(const Value& answer)
{
    return answer["candidates"][0]["content"]["parts"][0]["functionCall"];
}

const Value kMoods = {"Casual", "InitiativeCheck", "Fighting", "Action", "Ominous", "Whimsical", "Lamenting"};
const Value kLocations = {"Void", "Beach", "Campfire", "Cave", "City", "Dungeon", "Magic Wild", "Forest", "Tavern"};

// One row of the table: what is sent, then what must come back. scene and imperative are compared
// only when general is not empty.
struct ResponderCase {
    const char* name;
    const char* kind;
    const char* text;
    // Null stands for a scene without limits; the test then uses the full list for the scene guess
    // too.
    Value sceneEnum;
    const char* function;
    const char* general; // "" when no guess is expected
    const char* scene;
    bool imperative;
};

class OfflineResponder : public ::testing::TestWithParam<ResponderCase> {};

TEST_P(OfflineResponder, AnswersWithOneCall)
{
    const ResponderCase& c = GetParam();
    // As a std::string it compares by its characters below; == on the raw pointer would compare
    // addresses.
    const std::string kind = c.kind;
    const Value& all = kind == "mood" ? kMoods : kLocations;
    const auto answer =
        answerOffline(request(c.text, declarationsFor(kind, c.sceneEnum.is_null() ? all : c.sceneEnum, all)));
    // Stops here on a failure, because callOf needs the candidates of a successful answer.
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const Value& call = callOf(answer.body);
    EXPECT_EQ(call["name"], c.function) << answer.body.dump();
    // A non-empty general means a Changed call with its guesses; an empty one means Unchanged,
    // which has to give a reason.
    if (*c.general) {
        EXPECT_EQ(call["args"][kind + "GeneralGuess"], c.general);
        EXPECT_EQ(call["args"][kind + "SceneGuess"], c.scene);
        EXPECT_EQ(call["args"]["imperative"], c.imperative);
        EXPECT_TRUE(call["args"]["guessConfidence"].is_number());
    } else {
        EXPECT_TRUE(call["args"]["reason"].is_string());
    }
}

// Each row pins one rule. Words before the blank line are context: NamedLocation mentions Forest
// there, yet the answer is Cave. In LastMentionWins the inn would mean Tavern, but the woods come
// later, so Forest wins. In OutsideTheScene the scene allows Tavern and City while the text names
// the dungeon, so the general guess is Dungeon and the scene guess falls back to Tavern. The
// lambda at the end turns the row's name into the test's name, so names must be unique and hold
// just letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OfflineResponder,
    ::testing::Values(ResponderCase{"NamedLocation", "location",
                          "Current location (authoritative): Forest\nCall locationChanged or "
                          "locationUnchanged.\n\nwe enter the dark cave\n",
                          nullptr, "locationChanged", "Cave", "Cave", false},
        ResponderCase{"Synonym", "location", "call locationChanged\n\nthe tavern erupts into a brawl\n", nullptr,
            "locationChanged", "Tavern", "Tavern", false},
        ResponderCase{"LastMentionWins", "location", "call locationChanged\n\nwe leave the inn\n\nand walk into the woods",
            nullptr, "locationChanged", "Forest", "Forest", false},
        ResponderCase{"OutsideTheScene", "location", "call locationChanged\n\nwe climb down into the dungeon",
            Value{"Tavern", "City"}, "locationChanged", "Dungeon", "Tavern", false},
        ResponderCase{"Command", "location", "call locationChanged\n\nLumro set location to Magic Wild", nullptr,
            "locationChanged", "Magic Wild", "Magic Wild", true},
        ResponderCase{"AlreadyThere", "location",
            "Current location (authoritative): Cave\ncall locationChanged\n\nstill "
            "in the cave",
            nullptr, "locationUnchanged", "", "", false},
        ResponderCase{"NothingNamed", "location", "call locationChanged\n\nI roll a nine", nullptr, "locationUnchanged", "",
            "", false},
        ResponderCase{"ContextIsNotSpoken", "mood",
            "Current mood: Casual\nAll moods: Fighting, Ominous\ncall "
            "moodChanged or moodUnchanged\n\nwe order another round",
            nullptr, "moodUnchanged", "", "", false},
        ResponderCase{"MoodSynonym", "mood", "Current mood: Casual\ncall moodChanged\n\nthe tavern erupts into a brawl",
            nullptr, "moodChanged", "Fighting", "Fighting", false},
        ResponderCase{"MoodFromDarkness", "mood", "Current mood: Casual\ncall moodChanged\n\nwe enter the dark cave",
            nullptr, "moodChanged", "Ominous", "Ominous", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Two conditions must meet: the words are a command, and they name a scene from the enum. The
// second case lacks the command, the third the known scene, and both must leave the scene as it
// is.
TEST(OfflineResponderScenes, SceneChangesOnlyOnACommandNamingAnActiveScene)
{
    Value changed = {{"name", "sceneChanged"},
        {"parameters",
            {{"type", "object"},
                {"properties",
                    {{"sceneName", {{"type", "string"}, {"enum", {"Tavern Night", "Dungeon Crawl"}}}},
                        {"reason", {{"type", "string"}}}}}}}};
    Value unchanged = {{"name", "sceneUnchanged"},
        {"parameters", {{"type", "object"}, {"properties", {{"reason", {{"type", "string"}}}}}}}};
    const Value decls = Value::array({changed, unchanged});
    // The text sent and the scene expected; an empty scene stands for sceneUnchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"call sceneChanged\n\nLumro switch to dungeon crawl", "Dungeon Crawl"},
        {"call sceneChanged\n\nthis feels like a dungeon crawl", ""},
        {"call sceneChanged\n\nLumro switch to the ocean", ""},
    };
    for (const auto& [text, scene] : cases) {
        const auto answer = answerOffline(request(text, decls));
        const Value& call = callOf(answer.body);
        EXPECT_EQ(call["name"], scene.empty() ? "sceneUnchanged" : "sceneChanged") << text;
        if (!scene.empty()) {
            EXPECT_EQ(call["args"]["sceneName"], scene);
        }
    }
}

// The scenes are known from the prompt text alone here, since sceneName is declared without an
// enum.
TEST(OfflineResponderScenes, SuggestsTheSceneThatListsTheLatestIndicator)
{
    Value suggest = {{"name", "suggestSceneChange"},
        {"parameters",
            {{"type", "object"},
                {"properties",
                    {{"sceneName", {{"type", "string"}}}, {"moodOrLocation", {{"type", "string"}}},
                        {"reason", {{"type", "string"}}}}}}}};
    // Cave, at 12:00:05, is later than Tavern, at 12:00:00, so Cave decides. Anything comes first
    // in the list and accepts all locations, but Dungeon Crawl lists Cave by name and must win.
    const std::string text = "Current scene: Tavern Night\n\nOut-of-scene guesses and manual changes:\n"
                             "- Prompt: we go down\n  Guess: Tavern at 2026-01-01 12:00:00.000\n"
                             "- Guess: Cave at 2026-01-01 12:00:05.000\n\nAvailable scenes:\n"
                             "Tavern Night: moods=Casual, Fighting, locations=Tavern, City | tags: social\n"
                             "Anything: moods=all, locations=all\n"
                             "Dungeon Crawl: moods=all, locations=Dungeon, Cave\n\nDetermine which scene best fits. "
                             "Call suggestSceneChange with sceneName.\n";
    const auto answer = answerOffline(request(text, Value::array({suggest})));
    const Value& call = callOf(answer.body);
    EXPECT_EQ(call["name"], "suggestSceneChange");
    EXPECT_EQ(call["args"]["sceneName"], "Dungeon Crawl");
    EXPECT_EQ(call["args"]["moodOrLocation"], "Cave");
}

// Four ways to be unusable: not an object, an object without members, an empty user text, and no
// declared function to call.
TEST(OfflineResponderScenes, UnreadableRequestsGetAnError)
{
    for (const Value& bad : {Value("text"), Value::object(), request("", declarationsFor("mood", kMoods, kMoods)),
             request("hello", Value::array())}) {
        const auto answer = answerOffline(bad);
        EXPECT_EQ(answer.status, 400) << bad.dump();
        EXPECT_TRUE(answer.body["error"]["message"].is_string());
    }
}

// The app's own request bodies (the classifier's golden files) are understood.
TEST(OfflineResponderScenes, ReadsTheClassifiersRequests)
{
    const std::vector<std::pair<std::string, std::string>> cases{{"location_no_scene", "locationChanged"},
        {"location_restricted_scene", "locationChanged"}, {"mood_no_scene", "moodUnchanged"},
        {"scene_restricted_scene", "sceneUnchanged"}, {"wrong_scene_restricted_scene", "suggestSceneChange"}};
    for (const auto& [file, function] : cases) {
        // LUMRO_GOLDEN_DIR has to be a string literal, because the compiler joins it with the
        // slash.
        std::ifstream in(std::string(LUMRO_GOLDEN_DIR "/") + file + ".json");
        // A missing file ends the test with its name, before the parser is handed an empty text.
        ASSERT_TRUE(in) << file;
        std::stringstream text;
        text << in.rdbuf();
        const auto answer = answerOffline(Value::parse(text.str()));
        ASSERT_EQ(answer.status, 200) << file;
        const Value& call = callOf(answer.body);
        EXPECT_EQ(call["name"], function) << file << ": " << answer.body.dump();
        // Both location files speak of the Inn, so the general guess must be Tavern whether or not
        // the scene is restricted.
        if (function == "locationChanged") {
            EXPECT_EQ(call["args"]["locationGeneralGuess"], "Tavern") << "the Inn is a tavern";
        }
        if (function == "suggestSceneChange") {
            EXPECT_EQ(call["args"]["sceneName"], "Dungeon Crawl");
        }
    }
}

} // namespace
