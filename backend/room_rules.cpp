/*
 * Checks and shapes what shared rooms take in: join codes, state updates, display names, member
 * entries and the number of events per account. A state update is looked up key by key in a table
 * that gives each field a kind, and the kind decides the type check, the size check and the
 * wording of a refusal. Refused updates come back as text, refused codes and names as none. Only
 * RateWindow keeps anything between calls.
 */
#include "backend/room_rules.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace lumro::backend::rooms {
namespace {

// Index is the narrower form of Integer, and Timestamp shares the type test of Text but stays
// separate so that isTimestampField can find it. A new kind needs a case in matches and in
// describe, and one in sizeProblem if it has a limit of its own.
enum class Kind { Index, Number, Integer, Text, Bool, Map, TextList, List, BoolMap, Timestamp };

struct Field {
    std::string_view key;
    Kind kind;
};

// The keys of a room's "state" and what each holds, as the app reads them.
constexpr Field stateFields[] = {
    {"mood", Kind::Index},
    {"location", Kind::Index},
    {"sceneName", Kind::Text},
    {"currentSong", Kind::Text},
    {"currentAmbiance", Kind::Text},
    {"currentImage", Kind::Map},
    {"streamFriendlyFilter", Kind::Bool},
    {"playbackPosition", Kind::Integer},
    {"playbackPositionTimestamp", Kind::Timestamp},
    {"isPaused", Kind::Bool},
    {"playlist", Kind::TextList},
    {"ambiancePlaylist", Kind::TextList},
    {"currentSongIndex", Kind::Index},
    {"currentAmbianceIndex", Kind::Index},
    {"musicVolume", Kind::Number},
    {"ambianceVolume", Kind::Number},
    {"musicPlayerState", Kind::Integer},
    {"history", Kind::List},
    {"userPauseStates", Kind::BoolMap},
};

// The pointer leads into the constant table, so it stays valid; null means the key is no state
// field.
const Field* fieldOf(std::string_view key)
{
    for (const Field& f : stateFields) {
        if (f.key == key) {
            return &f;
        }
    }
    return nullptr;
}

bool matches(Kind kind, const Value& v)
{
    switch (kind) {
    case Kind::Index: {
        // A whole number that fits the app's index type.
        const auto n = value::asWhole(v);
        // Both ends are included: 0 and 2147483647 pass, -1 and 2147483648 do not.
        return n && *n >= 0 && *n <= 0x7FFFFFFF;
    }
    case Kind::Number: {
        const auto d = value::asDouble(v);
        // JSON has no form for infinity or NaN, so neither may get into the state.
        return d && std::isfinite(*d);
    }
    case Kind::Integer:
        return value::asWhole(v).has_value();
    case Kind::Text:
    case Kind::Timestamp:
        return v.is_string();
    case Kind::Bool:
        return v.is_boolean();
    case Kind::Map:
        return v.is_object();
    case Kind::TextList:
        if (!v.is_array()) {
            return false;
        }
        for (const Value& e : v) {
            if (!e.is_string()) {
                return false;
            }
        }
        return true;
    case Kind::List:
        return v.is_array();
    case Kind::BoolMap:
        if (!v.is_object()) {
            return false;
        }
        for (const auto& [k, e] : v.items()) {
            if (!e.is_boolean()) {
                return false;
            }
        }
        return true;
    }
    return false;
}

const char* describe(Kind kind)
{
    switch (kind) {
    case Kind::Index:
        return "a whole number from 0";
    case Kind::Number:
        return "a number";
    case Kind::Integer:
        return "a whole number";
    case Kind::Text:
        return "a text";
    case Kind::Timestamp:
        return "an RFC 3339 timestamp text";
    case Kind::Bool:
        return "true or false";
    case Kind::Map:
        return "a map";
    case Kind::TextList:
        return "a list of texts";
    case Kind::List:
        return "a list";
    case Kind::BoolMap:
        return "a map of true or false";
    }
    return "?";
}

// Bytes of the form 10xxxxxx continue a character and the others start one: in "é", stored as C3
// A9, C3 masks to C0 and counts, A9 masks to 80 and does not.
bool startsCharacter(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// Why a value of the right kind is too large, or none.
std::optional<std::string> sizeProblem(Kind kind, const Value& v)
{
    const std::string texts = " characters";
    // matches must have accepted the value before this, because get_ref throws when the value is
    // not a string.
    if (kind == Kind::Text && characterCount(v.get_ref<const std::string&>()) > maxStateTextLength) {
        return "must be at most " + std::to_string(maxStateTextLength) + texts;
    }
    if (kind == Kind::TextList) {
        for (const Value& e : v) {
            if (characterCount(e.get_ref<const std::string&>()) > maxStateTextLength) {
                return "may hold texts of at most " + std::to_string(maxStateTextLength) + texts;
            }
        }
    }
    if ((kind == Kind::TextList || kind == Kind::List) && v.size() > maxStateListLength) {
        return "may hold at most " + std::to_string(maxStateListLength) + " entries";
    }
    if (v.is_array() || v.is_object()) {
        // Comes last because it serialises the whole value. It can refuse what passed above: 2000
        // texts of 500 characters keep both other limits but need over a million bytes, against
        // 131072 here.
        if (v.dump().size() > maxStateValueBytes) {
            return "must be at most " + std::to_string(maxStateValueBytes / 1024) + " KiB as JSON";
        }
    }
    return std::nullopt;
}

} // namespace

std::string newJoinCode(const std::function<std::uint32_t(std::uint32_t)>& uniform)
{
    std::string code;
    for (int i = 0; i < joinCodeLength; ++i) {
        // uniform(26) gives 0 to 25, so 0 becomes A and 25 becomes Z. Whether the code is already
        // taken is not checked here.
        code += static_cast<char>('A' + uniform(26));
    }
    return code;
}

std::optional<std::string> normalizeJoinCode(const Value& code)
{
    if (!code.is_string()) {
        return std::nullopt;
    }
    std::string text = code.get<std::string>();
    text = trimmed(text);
    // Counts bytes after trimming: " abcd " has four left and becomes ABCD, while "ab cd" has five
    // and is refused.
    if (text.size() != static_cast<std::size_t>(joinCodeLength)) {
        return std::nullopt;
    }
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c < 'A' || c > 'Z') {
            return std::nullopt;
        }
    }
    return text;
}

std::optional<std::string> checkStateUpdates(const Value& updates)
{
    if (!updates.is_object()) {
        return "\"updates\" must be a map";
    }
    for (const auto& [key, v] : updates.items()) {
        const Field* field = fieldOf(key);
        if (!field) {
            return "\"" + key + "\" is not a room state field";
        }
        // Null skips both checks. The type check must stay ahead of sizeProblem, which relies on
        // it. The first problem ends the loop, so a refusal names one key.
        if (!v.is_null() && !matches(field->kind, v)) {
            return "\"" + key + "\" must be " + describe(field->kind);
        }
        if (const auto why = v.is_null() ? std::nullopt : sizeProblem(field->kind, v)) {
            return "\"" + key + "\" " + *why;
        }
    }
    return std::nullopt;
}

bool isTimestampField(const std::string& key)
{
    const Field* field = fieldOf(key);
    return field && field->kind == Kind::Timestamp;
}

bool needsControl(const Value& updates)
{
    for (const auto& [key, v] : updates.items()) {
        // One other key is enough: sceneName alone gives false, sceneName with mood gives true, an
        // empty map gives false.
        if (key != "sceneName") {
            return true;
        }
    }
    return false;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    // Empty or blank text has to leave here, since substr throws when it starts at npos.
    if (first == std::string::npos) {
        return {};
    }
    // For " ab " the first kept position is 1 and the last is 2, so 2 - 1 + 1 = 2 bytes remain.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::size_t characterCount(const std::string& utf8)
{
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), startsCharacter));
}

std::string truncateCharacters(const std::string& utf8, std::size_t n)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Cuts where character n + 1 starts, so no character is split: "aéb" with n = 2 reaches 3
        // at byte 3 and keeps the three bytes of "aé".
        if (startsCharacter(utf8[i]) && ++chars > n) {
            return utf8.substr(0, i);
        }
    }
    return utf8;
}

std::optional<std::string> cleanDisplayName(const std::string& name)
{
    std::string clean = trimmed(name);
    // Measured after trimming, so blanks at the ends do not use up the limit. A longer name is
    // refused, not cut.
    if (clean.empty() || characterCount(clean) > maxDisplayNameLength) {
        return std::nullopt;
    }
    return clean;
}

Value memberEntry(const std::string& uid, const std::string& displayName, bool host, std::size_t joinOrder)
{
    Value m = Value::object();
    m["userId"] = uid;
    m["displayName"] = displayName;
    m["role"] = host ? "host" : "member";
    m["isActive"] = true;
    m["booted"] = false;
    // The colours repeat after six members: joinOrder 0 and 6 both take the first.
    m["color"] = memberColors[joinOrder % 6];
    m["permissions"] = Value::object();
    return m;
}

// Stops at the first time still in the window, which relies on note being called with times that
// do not go back. With a window of 60000, an event at 1000 still counts at 60999 and is dropped at
// 61000.
void RateWindow::expire(std::deque<std::int64_t>& times, std::int64_t nowMs) const
{
    while (!times.empty() && nowMs - times.front() >= _windowMs) {
        times.pop_front();
    }
}

// Asking records nothing; the caller has to note the event itself.
bool RateWindow::allowed(const std::string& uid, std::int64_t nowMs)
{
    return count(uid, nowMs) < _maxEvents;
}

int RateWindow::count(const std::string& uid, std::int64_t nowMs)
{
    const auto it = _events.find(uid);
    if (it == _events.end()) {
        return 0;
    }
    expire(it->second, nowMs);
    if (it->second.empty()) {
        // Removes the account's entry as well, so that accounts with no recent events do not pile
        // up in the map.
        _events.erase(it);
        return 0;
    }
    return static_cast<int>(it->second.size());
}

void RateWindow::note(const std::string& uid, std::int64_t nowMs)
{
    auto& times = _events[uid];
    expire(times, nowMs);
    times.push_back(nowMs);
    // With maxEvents 3, times 1, 2, 3 and a new 4 leave 2, 3, 4. The account stays at its limit,
    // and its wait now runs from 2 instead of 1.
    while (static_cast<int>(times.size()) > _maxEvents) {
        times.pop_front();
    }
}

} // namespace lumro::backend::rooms
