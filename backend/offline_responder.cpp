/*
 * Answers a generate-content request without a language model, by choosing one of the functions
 * the request declares and filling in its arguments from words found in the last user turn.
 * answerOffline filters the declarations, tells them apart by the shape of their parameters and
 * sends a scene suggestion to suggestScene; otherwise it looks for the allowed value that is named
 * last. The matching rests on the form normalizedWords gives, lower-case words with one space
 * between them and at both ends, so a plain substring search finds whole words only. Successful
 * answers are function calls in the model's response layout, and unusable requests get status 400.
 * Nothing is remembered between requests; the one static object is the constant synonym table.
 */
#include "backend/offline_responder.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace lumro::backend {
namespace {

// Words and phrases (already normalised) that count as naming a value, by the value's name
// lower-cased. A value is always named by its own words too.
const std::map<std::string, std::vector<std::string>>& synonyms()
{
    // Built on the first call and shared afterwards. Keys are a value's normalised name without
    // the outer spaces, or that name with its inner spaces removed. Phrases are searched for as
    // they stand, so an entry with capitals, hyphens or double spaces would never match. Matching
    // is by whole words, which is why "fight" and "fights" are separate entries.
    static const std::map<std::string, std::vector<std::string>> table{
        // moods
        {"casual",
            {"relax", "relaxed", "rest", "long rest", "short rest", "calm", "peaceful", "take a break", "chat", "banter",
                "victory", "victorious", "we won", "the fight is over", "last enemy falls", "no enemies remain",
                "celebrate"}},
        {"initiativecheck", {"initiative", "roll initiative", "initiative check"}},
        {"fighting",
            {"fight", "fights", "brawl", "battle", "combat", "attack", "attacks", "ambush", "punch", "punches", "swords",
                "draw your weapons", "strike", "strikes", "charges at"}},
        {"action", {"chase", "chases", "run", "running", "escape", "flee", "hurry", "race", "sprint", "trap", "collapsing"}},
        {"ominous",
            {"dark", "darkness", "eerie", "creepy", "dread", "sinister", "haunted", "ghost", "ghostly", "whisper",
                "whispers", "fog", "something is watching", "chill runs"}},
        {"whimsical",
            {"silly", "funny", "joke", "jokes", "prank", "giggle", "giggles", "dance", "playful", "laughs", "laughing"}},
        {"lamenting",
            {"died", "dies", "death", "funeral", "mourn", "mourning", "grief", "tears", "weep", "weeps", "sorrow",
                "farewell"}},
        // locations
        {"void", {"astral plane", "outer space", "abyss", "nothingness"}},
        {"beach", {"shore", "shoreline", "coast", "seaside"}},
        {"campfire", {"camp", "make camp", "bonfire", "fire pit", "hearth"}},
        {"cave", {"caves", "cavern", "caverns", "grotto"}},
        {"city", {"town", "streets", "bazaar", "citadel", "capital"}},
        {"countryside", {"village", "farm", "farmland", "fields", "plains", "meadow", "pasture"}},
        {"desert", {"dunes", "sands"}},
        {"dungeon",
            {"dungeons", "crypt", "catacomb", "catacombs", "sewer", "sewers", "tomb", "ruins", "castle", "labyrinth"}},
        {"magic wild", {"feywild", "fairy realm", "magical realm", "enchanted forest"}},
        {"forest", {"woods", "woodland", "grove", "glade", "thicket"}},
        {"jungle", {"rainforest", "tropical forest"}},
        {"manor", {"mansion", "estate", "keep"}},
        {"mountain", {"mountains", "peak", "summit", "cliffs"}},
        {"infernal", {"hell", "hells", "nine hells", "inferno", "hellscape"}},
        {"ocean", {"sea", "open sea", "deep waters", "ship deck"}},
        {"shadow", {"shadowfell", "shadow realm", "dark realm", "umbral"}},
        {"shop", {"store", "market", "merchant", "blacksmith", "general store"}},
        {"swamp", {"marsh", "bog", "mire", "bayou", "wetland"}},
        {"tavern", {"inn", "pub", "bar", "alehouse", "saloon"}},
        {"temple", {"shrine", "church", "chapel", "cathedral", "monastery", "sanctuary"}},
        {"tundra", {"snow", "snowfield", "ice", "glacier", "frozen", "blizzard"}},
        {"volcano", {"lava", "magma", "crater"}},
    };
    return table;
}

// Positions can be compared only between matches in the same normalised text. They point at the
// space before the phrase: in " we fight " the mention of "fight" is at 3.
struct Match {
    std::string value;
    std::size_t position = 0; // where the last mention starts in the normalised text
    bool exact = false;       // the value's own name, not a synonym
};

// Expects words in the form normalizedWords returns. The added spaces limit the search to whole
// words, so "inn" is not found in " dinner ", while the first and last words of the text are still
// found.
std::optional<std::size_t> lastMention(const std::string& words, const std::string& phrase)
{
    // A value whose name has no word characters arrives here as an empty phrase, which names
    // nothing.
    if (phrase.empty()) {
        return std::nullopt;
    }
    const std::size_t at = words.rfind(' ' + phrase + ' ');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return at;
}

// The value mentioned last in the words (the latest utterance comes last).
std::optional<Match> findMention(const std::string& words, const std::vector<std::string>& values)
{
    std::optional<Match> best;
    for (const std::string& v : values) {
        const std::string name = normalizedWords(v);
        // Strips the outer spaces: " magic wild " has 12 characters and yields the 10 of "magic
        // wild". A name without word characters normalises to a single space, for which size() - 2
        // would wrap around, hence the length test.
        const std::string key = name.size() > 2 ? name.substr(1, name.size() - 2) : std::string();
        std::optional<Match> found;
        if (auto at = lastMention(words, key)) {
            found = Match{v, *at, true};
        }
        // Also the value's name written as one word ("magicwild", "initiativecheck").
        std::string joined;
        for (char c : key) {
            if (c != ' ') {
                joined += c;
            }
        }
        // The spaced key is tried first, then the joined one. "magic wild" has its row under the
        // spaced form, while "initiative check" reaches its row only as "initiativecheck".
        if (auto it = synonyms().find(key); it != synonyms().end() || synonyms().count(joined)) {
            const auto& list = it != synonyms().end() ? it->second : synonyms().at(joined);
            for (const std::string& phrase : list) {
                // A synonym replaces the value's own name only if it comes later, and the match
                // then stops being exact. In "fighting, then a brawl" the value Fighting is found
                // through "brawl", which lowers the confidence reported in the end.
                if (auto at = lastMention(words, phrase); at && (!found || *at > found->position)) {
                    found = Match{v, *at, false};
                }
            }
        }
        // The comparison is strict, so when two values are found at the same position, the one
        // earlier in the enumeration stays.
        if (found && (!best || found->position > best->position)) {
            best = found;
        }
    }
    return best;
}

// Takes normalised words. The name lumro anywhere is enough; otherwise a verb must be followed by
// "to", as in "change the mood to casual".
bool isCommand(const std::string& words)
{
    if (words.find(" lumro ") != std::string::npos) {
        return true;
    }
    for (const char* verb : {" change ", " set ", " switch "}) {
        const std::size_t at = words.find(verb);
        // The search starts at the verb, so a "to" before it does not count: "we go to set up
        // camp" is no command. Looking at the verb's first occurrence is enough, as whatever
        // follows a later one follows the first too.
        if (at != std::string::npos && words.find(" to ", at) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A missing list, a value that is no array and an array without strings all give an empty result,
// so callers need only one test.
std::vector<std::string> stringList(const Value* v)
{
    std::vector<std::string> out;
    if (v && v->is_array()) {
        for (const Value& item : *v) {
            if (item.is_string()) {
                out.push_back(item.get<std::string>());
            }
        }
    }
    return out;
}

// Returns null for a missing key and also when obj is no object, so lookups can go down through a
// request of any shape. The pointer refers into obj: it must not outlive obj, and obj must not be
// a temporary.
const Value* member(const Value& obj, const char* key)
{
    if (!obj.is_object()) {
        return nullptr;
    }
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

OfflineAnswer invalid(const std::string& message)
{
    return {400, Value{{"error", {{"code", 400}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}}};
}

OfflineAnswer callAnswer(const std::string& name, Value args)
{
    Value part = {{"functionCall", {{"name", name}, {"args", std::move(args)}}}};
    // The explicit arrays keep parts and candidates as lists although each has one element.
    Value candidate = {{"content", {{"role", "model"}, {"parts", Value::array({std::move(part)})}}},
        {"finishReason", "STOP"}, {"index", 0}};
    return {200, Value{{"candidates", Value::array({std::move(candidate)})}, {"modelVersion", "lumro-offline"}}};
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    // The comparison includes the end of the text, so a final line break yields one more empty
    // line: "a\n" gives "a" and "". The result therefore has at least one entry, even for empty
    // text.
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

std::string trim(const std::string& s)
{
    const std::size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) {
        return {};
    }
    const std::size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Case, punctuation and spacing do not count: "Initiative-Check" equals "initiative check". The
// joined form "initiativecheck" is a different text.
bool sameText(const std::string& a, const std::string& b)
{
    return normalizedWords(a) == normalizedWords(b);
}

std::string lastUserText(const Value& request)
{
    const Value* contents = member(request, "contents");
    if (!contents || !contents->is_array()) {
        return {};
    }
    for (auto it = contents->rbegin(); it != contents->rend(); ++it) {
        const Value* role = member(*it, "role");
        // A turn without a role counts as the user's. A role that is not a string is passed over
        // like another speaker's.
        if (role && !(role->is_string() && role->get<std::string>() == "user")) {
            continue;
        }
        std::string text;
        const Value* parts = member(*it, "parts");
        if (parts && parts->is_array()) {
            for (const Value& part : *parts) {
                if (const Value* t = member(part, "text"); t && t->is_string()) {
                    // Parts are joined by a line break, so a context line at the end of one part
                    // does not run into the words of the next.
                    text += (text.empty() ? "" : "\n") + t->get<std::string>();
                }
            }
        }
        // The newest user turn decides even when it holds no text. Earlier turns are not tried,
        // and the caller then answers with status 400.
        return text;
    }
    return {};
}

// The suggestion for a scene that fits better than the current one: the scene that lists
// the latest indicator's value, else one that allows every mood or every location, else the
// first scene.
OfflineAnswer suggestScene(const std::string& name, const std::string& text)
{
    std::string latest;
    std::string current;
    std::vector<std::pair<std::string, std::string>> scenes; // (name, "moods=..., locations=...")
    bool inScenes = false;
    // One pass collects everything. Later lines overwrite earlier ones, so latest ends up as the
    // last guess in the text.
    for (const std::string& raw : lines(text)) {
        const std::string line = trim(raw);
        if (line.rfind("Current scene: ", 0) == 0) {
            current = line.substr(15);
        }
        // "- Guess: Cave at <time>", or "  Guess: ..." after a prompt line.
        const std::size_t g = line.rfind("Guess: ", 2);
        // The label may start the line or follow "- " and nothing else. For "- Guess: Cave at
        // 12:30" g is 2, the value starts at 9, the last " at " is at 13, and the 4 characters
        // between them are "Cave". Without " at " the rest of the line is the value.
        if (g != std::string::npos && (g == 0 || line.compare(0, g, "- ") == 0)) {
            const std::size_t from = g + 7;
            const std::size_t at = line.rfind(" at ");
            latest = line.substr(from, at == std::string::npos || at < from ? std::string::npos : at - from);
        }
        if (line == "Available scenes:") {
            inScenes = true;
            continue;
        }
        if (inScenes) {
            // Other lines between the heading and the first scene are skipped; after a scene, the
            // first line of another kind closes the list.
            const std::size_t colon = line.find(": moods=");
            if (colon == std::string::npos) {
                if (!scenes.empty()) {
                    inScenes = false;
                }
                continue;
            }
            const std::size_t bar = line.find(" | ", colon);
            // "Docks: moods=all, locations=Ocean | quiet" becomes the name "Docks" and the text
            // "moods=all, locations=Ocean". The tests for "all" below need it to start at "moods="
            // and to end before the bar.
            scenes.emplace_back(line.substr(0, colon),
                line.substr(colon + 2, bar == std::string::npos ? bar : bar - colon - 2));
        }
    }
    // The current scene is the one that seems wrong.
    if (scenes.size() > 1) {
        // A lone scene is kept even if it is the current one, so there is still something to
        // suggest.
        std::erase_if(scenes, [&](const auto& scene) { return scene.first == current; });
    }
    std::string chosen;
    const std::string wanted = normalizedWords(latest);
    for (const auto& [sceneName, lists] : scenes) {
        std::string entries = lists;
        // Turning "=" into a comma splits the labels off. "moods=Casual, locations=Ocean" becomes
        // the entries moods, Casual, locations and Ocean; without this the first entry would read
        // "moods=Casual" and never equal the wanted "casual".
        for (char& c : entries) {
            if (c == '=') {
                c = ',';
            }
        }
        std::size_t start = 0;
        bool listed = false;
        while (start < entries.size() && !listed) {
            const std::size_t comma = entries.find(',', start);
            // Without an indicator, wanted is a single space, which an empty list entry would also
            // give; the test on latest prevents that match. When no comma is left, the oversized
            // length simply reaches to the end of the text.
            listed = !latest.empty() && normalizedWords(entries.substr(start, comma - start)) == wanted;
            start = comma == std::string::npos ? entries.size() : comma + 1;
        }
        if (listed) {
            chosen = sceneName;
            break;
        }
    }
    if (chosen.empty()) {
        for (const auto& [sceneName, lists] : scenes) {
            // The comma after "all" keeps a longer mood name that begins with those letters from
            // matching.
            if (lists.rfind("moods=all,", 0) == 0 || lists.ends_with("locations=all")) {
                chosen = sceneName;
                break;
            }
        }
    }
    // With no scenes at all the answer is still a function call, with an empty scene name.
    if (chosen.empty() && !scenes.empty()) {
        chosen = scenes.front().first;
    }
    return callAnswer(name,
        Value{{"sceneName", chosen}, {"moodOrLocation", latest},
            {"reason", latest.empty() ? "No indicator to go by." : "It allows " + latest + "."}});
}

} // namespace

// "We fight -- NOW!" becomes " we fight now ". Starting with a space makes back() valid from the
// beginning and absorbs separators at the front; text without any word gives a single space.
std::string normalizedWords(const std::string& text)
{
    std::string out = " ";
    for (unsigned char c : text) {
        // Bytes from 0x80 up count as word characters, which keeps UTF-8 letters whole, though
        // only A to Z are lower-cased. The loop variable has to be unsigned, as a signed char
        // would never reach 0x80. The apostrophe keeps "don't" one word.
        const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80 || c == '\'';
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (word) {
            out += static_cast<char>(c);
        } else if (out.back() != ' ') {
            out += ' ';
        }
    }
    if (out.back() != ' ') {
        out += ' ';
    }
    return out;
}

OfflineAnswer answerOffline(const Value& request)
{
    if (!request.is_object()) {
        return invalid("The request must be a JSON object.");
    }
    const Value* tools = member(request, "tools");
    std::vector<Value> declarations;
    if (tools && tools->is_array()) {
        for (const Value& tool : *tools) {
            if (const Value* decls = member(tool, "functionDeclarations"); decls && decls->is_array()) {
                for (const Value& d : *decls) {
                    // Declarations without a string name are dropped here, and all later reads of
                    // d["name"] rely on that.
                    if (member(d, "name") && (*member(d, "name")).is_string()) {
                        declarations.push_back(d);
                    }
                }
            }
        }
    }
    const Value* config = member(request, "tool_config");
    const Value* calling = config ? member(*config, "function_calling_config") : nullptr;
    const std::vector<std::string> allowed = stringList(calling ? member(*calling, "allowed_function_names") : nullptr);
    // An empty or missing list of allowed names means no restriction, not that nothing is allowed.
    if (!allowed.empty()) {
        std::erase_if(declarations, [&](const Value& d) {
            return std::find(allowed.begin(), allowed.end(), d["name"].get<std::string>()) == allowed.end();
        });
    }
    if (declarations.empty()) {
        return invalid("The offline responder needs at least one allowed function declaration.");
    }
    const std::string text = lastUserText(request);
    if (text.empty()) {
        return invalid("The request has no user turn with text.");
    }

    // The declaration with enumerated arguments reports a change; one without reports none.
    const Value* changed = nullptr;
    // Both pointers refer to elements of declarations, so the vector must not change from here on.
    const Value* unchanged = nullptr;
    for (const Value& d : declarations) {
        const Value* params = member(d, "parameters");
        const Value* props = params ? member(*params, "properties") : nullptr;
        bool hasEnum = false;
        bool hasSceneAndValue = false;
        if (props && props->is_object()) {
            for (const auto& [key, prop] : props->items()) {
                hasEnum = hasEnum || member(prop, "enum");
            }
            hasSceneAndValue = member(*props, "sceneName") && member(*props, "moodOrLocation");
        }
        // A declaration with both properties settles the request wherever it stands in the list,
        // before any enumeration is considered.
        if (hasSceneAndValue) {
            return suggestScene(d["name"].get<std::string>(), text);
        }
        // The first declaration of each kind is used. Further ones only help to find where the
        // spoken words begin.
        if (hasEnum && !changed) {
            changed = &d;
        } else if (!hasEnum && !unchanged) {
            unchanged = &d;
        }
    }

    // The spoken words follow the last line that names one of the functions; the lines
    // before it are the context ("Current mood: Casual").
    const std::vector<std::string> all = lines(text);
    std::size_t firstSpoken = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (const Value& d : declarations) {
            if (all[i].find(d["name"].get<std::string>()) != std::string::npos) {
                firstSpoken = i + 1;
            }
        }
    }
    // When the last line itself names a function, nothing follows it. The whole text then counts
    // as spoken and there are no context lines: with three lines, firstSpoken goes from 3 back to
    // 0.
    if (firstSpoken >= all.size()) {
        firstSpoken = 0;
    }
    std::string spoken;
    for (std::size_t i = firstSpoken; i < all.size(); ++i) {
        spoken += all[i] + '\n';
    }
    const std::string words = normalizedWords(spoken);
    const std::string quoted = trim(spoken).substr(0, 120);

    // Reports that nothing changes. Without a function for that, the changing one is called with a
    // reason alone and no value.
    auto answerUnchanged = [&](const std::string& reason) {
        if (!unchanged) {
            return callAnswer(changed ? (*changed)["name"].get<std::string>()
                                      : declarations.front()["name"].get<std::string>(),
                Value{{"reason", reason}});
        }
        Value args = Value::object();
        const Value* params = member(*unchanged, "parameters");
        const Value* props = params ? member(*params, "properties") : nullptr;
        if (props && props->is_object()) {
            // Each declared property is filled in, with an empty string for all but the reason, so
            // the caller finds the keys it declared.
            for (const auto& [key, prop] : props->items()) {
                args[key] = key == "reason" ? reason : std::string();
            }
        }
        if (args.empty()) {
            args["reason"] = reason;
        }
        return callAnswer((*unchanged)["name"].get<std::string>(), std::move(args));
    };
    // The list is not empty, so without a changing declaration there is an unchanged one to call.
    if (!changed) {
        return answerUnchanged("Nothing to report in: \"" + quoted + "\"");
    }

    // The enumerated argument with the widest choice is the general guess; another one, the
    // guess within the scene.
    const Value& props = (*changed)["parameters"]["properties"];
    std::vector<std::string> enumKeys;
    for (const auto& [key, prop] : props.items()) {
        if (member(prop, "enum")) {
            enumKeys.push_back(key);
        }
    }
    auto enumSize = [&](const std::string& key) { return stringList(member(props[key], "enum")).size(); };
    // front() is valid because changed is set only for a declaration with at least one enumerated
    // property.
    std::string generalKey = enumKeys.front();
    for (const std::string& key : enumKeys) {
        // A name containing "General" decides at once, whatever the sizes. Otherwise the longest
        // enumeration wins, 20 values over 5, and a tie keeps the earlier key.
        if (key.find("General") != std::string::npos) {
            generalKey = key;
            break;
        }
        if (enumSize(key) > enumSize(generalKey)) {
            generalKey = key;
        }
    }
    std::string sceneKey;
    for (const std::string& key : enumKeys) {
        if (key != generalKey) {
            sceneKey = key;
            break;
        }
    }
    const std::vector<std::string> generalValues = stringList(member(props[generalKey], "enum"));
    // With a single enumeration the scene's values are the general ones, so the fallback for the
    // scene guess further down does not apply.
    const std::vector<std::string> sceneValues =
        sceneKey.empty() ? generalValues : stringList(member(props[sceneKey], "enum"));
    const bool command = isCommand(words);
    // Two enumerations, or "Guess" in the key, mark a function that reports impressions and may
    // react to ordinary talk.
    const bool guessesOnly = !sceneKey.empty() || generalKey.find("Guess") != std::string::npos;

    const std::optional<Match> match = findMention(words, generalValues);
    if (!match) {
        return answerUnchanged("No allowed value is named in: \"" + quoted + "\"");
    }
    // A scene name (an enumeration without guesses) changes only on a direct command.
    if (!guessesOnly && !command) {
        return answerUnchanged("\"" + quoted + "\" is not a direct command");
    }
    // The value the context calls current ("Current mood: Casual") is no change.
    for (std::size_t i = 0; i < firstSpoken; ++i) {
        const std::string line = trim(all[i]);
        const std::size_t colon = line.find(": ");
        // For "Current mood: Casual" the colon is at 12 and the value starts at 14. Each context
        // line is compared, whichever property it describes, and only with the general match.
        if (line.rfind("Current ", 0) == 0 && colon != std::string::npos && sameText(line.substr(colon + 2), match->value)) {
            return answerUnchanged("Already " + match->value + ".");
        }
    }

    std::string sceneGuess = match->value;
    // The scene guess has to come from the scene's own list. If Forest is heard but the scene
    // allows only Cave and Tavern, the one named last is taken, and if neither is named, the
    // first, Cave.
    if (std::find(sceneValues.begin(), sceneValues.end(), match->value) == sceneValues.end()) {
        const std::optional<Match> inScene = findMention(words, sceneValues);
        sceneGuess = inScene ? inScene->value : (sceneValues.empty() ? match->value : sceneValues.front());
    }
    const std::string reason = "Heard \"" + quoted + "\", which names " + match->value + ".";
    Value args = Value::object();
    for (const auto& [key, prop] : props.items()) {
        // A property without a type is treated as a string.
        const Value* type = member(prop, "type");
        const std::string t = type && type->is_string() ? type->get<std::string>() : "string";
        if (key == generalKey) {
            args[key] = match->value;
        } else if (key == sceneKey) {
            args[key] = sceneGuess;
        } else if (t == "boolean") {
            args[key] = command;
        } else if (t == "number") {
            // The value's own name as its last mention gives 0.9, a synonym 0.7.
            args[key] = match->exact ? 0.9 : 0.7;
        } else if (key == "reason" || t == "string") {
            // Strings with no known meaning here are sent empty, a third enumeration among them.
            // Properties of other types are left out of the call.
            args[key] = key == "reason" ? reason : std::string();
        }
    }
    return callAnswer((*changed)["name"].get<std::string>(), std::move(args));
}

} // namespace lumro::backend
