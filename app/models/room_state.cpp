/*
 * Turns loosely typed document maps into room records, and compares, prints and looks up those
 * records. The field helpers share one lookup that treats an absent key and a null alike, then
 * check the type and convert; a mismatch ends in a TypeError naming the record and key. Both
 * readers fill a local record and return it at the end, so a throw never leaves a caller with a
 * half-read one. Some keys are checked without being stored, and a wrong type there still rejects
 * the whole map.
 */
#include "app/models/room_state.h"

#include <algorithm>
#include <limits>

#include "app/platform/cloud.h"
#include "app/platform/exception.h"
#include "app/platform/logging.h"

namespace lumro {
namespace {

// Builds messages such as "RoomState.mood: expected a number, got string". It never returns, so
// callers can use the value right after their check.
[[noreturn]] void wrongType(const char* record, const std::string& key, const char* expected, const Value& v)
{
    throw TypeError(std::string(record) + "." + key + ": expected " + expected + ", got " + v.type_name());
}

// The value under key, or nullptr when it is absent or null (both read as the default).
const Value* present(const Value& map, const std::string& key)
{
    const Value* v = value::find(map, key);
    return v && !v->is_null() ? v : nullptr;
}

// Any number truncated toward zero, negative values read as 0.
int indexField(const Value& map, const std::string& key, int fallback)
{
    const Value* v = present(map, key);
    if (!v) {
        return fallback;
    }
    const auto n = value::asTruncated(*v);
    if (!n) {
        wrongType("RoomState", key, "a number", *v);
    }
    // The clamp works on 64 bits before the narrowing cast: -3 becomes 0, and a number too large
    // for int becomes the largest int instead of wrapping.
    return static_cast<int>(std::clamp<std::int64_t>(*n, 0, std::numeric_limits<int>::max()));
}

// None stands for absent or null only. An empty string is a present value, so a caller's value_or
// default does not replace it.
std::optional<QString> textField(const Value& map, const char* record, const std::string& key)
{
    const Value* v = present(map, key);
    if (!v) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        wrongType(record, key, "a string", *v);
    }
    return QString::fromStdString(v->get<std::string>());
}

bool boolField(const Value& map, const char* record, const std::string& key)
{
    const Value* v = present(map, key);
    if (!v) {
        return false;
    }
    if (!v->is_boolean()) {
        wrongType(record, key, "a bool", *v);
    }
    return v->get<bool>();
}

// Each element as text: a string as it stands, anything else in its JSON form.
QStringList textList(const Value& map, const std::string& key)
{
    QStringList out;
    const Value* v = present(map, key);
    // A value that is not a list reads as an empty list here, where the other field helpers throw.
    if (!v || !v->is_array()) {
        return out;
    }
    for (const Value& e : *v) {
        // The number 7 becomes "7" and a null element becomes "null", so the positions still match
        // the indices into the list.
        out << QString::fromStdString(e.is_string() ? e.get<std::string>() : e.dump());
    }
    return out;
}

// Only checks; nothing is returned or kept. A null map passes, but a null entry inside it throws,
// and the message names the entry as "key.entry".
void requireBoolMap(const Value& map, const char* record, const std::string& key)
{
    const Value* v = present(map, key);
    if (!v) {
        return;
    }
    if (!v->is_object()) {
        wrongType(record, key, "a map", *v);
    }
    for (const auto& [k, flag] : v->items()) {
        if (!flag.is_boolean()) {
            wrongType(record, key + "." + k, "a bool", flag);
        }
    }
}

std::optional<QDateTime> timestampField(const Value& map, const std::string& key)
{
    const Value* v = present(map, key);
    if (!v) {
        return std::nullopt;
    }
    // The platform's own timestamp form is tried first, then ISO text. Any other value goes
    // through the same parse in its JSON form, so the error can quote it.
    if (auto t = cloud::asTimestamp(*v)) {
        return t;
    }
    const QString text = QString::fromStdString(v->is_string() ? v->get<std::string>() : v->dump());
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        throw TypeError("RoomState." + key + ": not a timestamp: " + text.toStdString());
    }
    // Qt reads ISO text without an offset as local time; the conversion brings every parsed text
    // to UTC.
    return parsed.toUTC();
}

QString orNull(const std::optional<QString>& text)
{
    return text ? *text : QStringLiteral("null");
}

} // namespace

RoomState RoomState::fromMap(const Value& map)
{
    if (!map.is_object()) {
        throw TypeError(std::string("RoomState: expected a map, got ") + map.type_name());
    }
    RoomState s;
    s.mood = indexField(map, "mood", 0);
    // The fallback repeats the member's default, so a map without a location matches a fresh
    // record. A negative location reads as 0, not as 16.
    s.location = indexField(map, "location", 16);
    s.sceneName = textField(map, "RoomState", "sceneName");
    s.currentSong = textField(map, "RoomState", "currentSong");
    s.currentAmbiance = textField(map, "RoomState", "currentAmbiance");
    if (const Value* image = present(map, "currentImage")) {
        if (!image->is_object()) {
            wrongType("RoomState", "currentImage", "a map", *image);
        }
        // The map is kept as it stands, with its inner keys unchecked.
        s.currentImage = *image;
    }
    s.streamFriendlyFilter = boolField(map, "RoomState", "streamFriendlyFilter");
    if (const Value* position = present(map, "playbackPosition")) {
        // The position is not clamped as the indices are: a value that asWhole cannot give as an
        // integer throws instead of being adjusted.
        const auto ms = value::asWhole(*position);
        if (!ms) {
            wrongType("RoomState", "playbackPosition", "an integer", *position);
        }
        s.playbackPosition = *ms;
    }
    s.playbackPositionTimestamp = timestampField(map, "playbackPositionTimestamp");
    s.isPaused = boolField(map, "RoomState", "isPaused");
    s.playlist = textList(map, "playlist");
    s.ambiancePlaylist = textList(map, "ambiancePlaylist");
    s.currentSongIndex = indexField(map, "currentSongIndex", 0);
    s.currentAmbianceIndex = indexField(map, "currentAmbianceIndex", 0);

    // Checked but not kept: the volumes, the player state, the history and the pause flags.
    for (const char* key : {"musicVolume", "ambianceVolume"}) {
        if (const Value* v = present(map, key); v && !v->is_number()) {
            wrongType("RoomState", key, "a number", *v);
        }
    }
    if (const Value* v = present(map, "musicPlayerState"); v && !value::isWhole(*v)) {
        wrongType("RoomState", "musicPlayerState", "an integer", *v);
    }
    if (const Value* v = present(map, "history"); v && !v->is_array()) {
        wrongType("RoomState", "history", "a list", *v);
    }
    requireBoolMap(map, "RoomState", "userPauseStates");
    return s;
}

QString RoomState::toString() const
{
    return QStringLiteral("RoomState(mood: %1, location: %2, sceneName: %3, playlist: %4 songs, currentSongIndex: %5, "
                          "currentSong: %6, isPaused: %7, playbackPosition: %8)")
        .arg(mood)
        .arg(location)
        .arg(orNull(sceneName))
        .arg(playlist.size())
        .arg(currentSongIndex)
        .arg(orNull(currentSong))
        .arg(boolText(isPaused))
        .arg(playbackPosition);
}

bool RoomState::operator==(const RoomState& other) const
{
    return mood == other.mood && location == other.location && sceneName == other.sceneName
        && currentSong == other.currentSong && currentAmbiance == other.currentAmbiance
        && samePicture(currentImage, other.currentImage) && streamFriendlyFilter == other.streamFriendlyFilter
        && playbackPosition == other.playbackPosition && playbackPositionTimestamp == other.playbackPositionTimestamp
        && isPaused == other.isPaused && playlist == other.playlist && ambiancePlaylist == other.ambiancePlaylist
        && currentSongIndex == other.currentSongIndex && currentAmbianceIndex == other.currentAmbianceIndex;
}

bool samePicture(const std::optional<Value>& a, const std::optional<Value>& b)
{
    if (!a || !b) {
        return !a && !b;
    }
    // Only two maps are compared key by key. Anything else, lists included, goes to Value's own
    // ==, as does a map against a value that is not one.
    if (!a->is_object() || !b->is_object()) {
        return *a == *b;
    }
    // Equal sizes, with each key of a found in b, mean the same set of keys, so b need not be
    // searched for extras. {x: 1} against {x: 1, y: 2} stops here.
    if (a->size() != b->size()) {
        return false;
    }
    for (const auto& [key, v] : a->items()) {
        const Value* w = value::find(*b, key);
        // Nested values take the same path, so key order is ignored in maps inside maps too.
        if (!w || !samePicture(v, *w)) {
            return false;
        }
    }
    return true;
}

RoomMember RoomMember::fromMap(const Value& map)
{
    if (!map.is_object()) {
        throw TypeError(std::string("RoomMember: expected a map, got ") + map.type_name());
    }
    RoomMember m;
    m.userId = textField(map, "RoomMember", "userId").value_or(QString());
    // The defaults cover an absent or null key only; an empty display name stays empty.
    m.displayName = textField(map, "RoomMember", "displayName").value_or(QStringLiteral("Anonymous"));
    m.role = textField(map, "RoomMember", "role").value_or(QStringLiteral("member"));
    m.isActive = boolField(map, "RoomMember", "isActive");
    const Value* booted = value::find(map, "booted");
    // More lenient than isActive: a value that is not a boolean, such as 1 or "yes", reads as
    // false instead of throwing.
    m.booted = booted && booted->is_boolean() && booted->get<bool>();
    if (const Value* color = value::find(map, "color")) {
        m.color = value::asTruncated(*color); // anything but a number reads as none
    }

    requireBoolMap(map, "RoomMember", "permissions");
    // Checked but not kept. Besides a timestamp, a map with whole seconds passes. "seconds" is
    // consulted only when "_seconds" is missing or null, so {_seconds: null, seconds: 5} passes,
    // while {_seconds: "x", seconds: 5} throws.
    if (const Value* seen = present(map, "lastSeen"); seen && !cloud::asTimestamp(*seen)) {
        const Value* seconds = value::find(*seen, "_seconds");
        if (!seconds || seconds->is_null()) {
            seconds = value::find(*seen, "seconds");
        }
        if (!seen->is_object() || !seconds || !value::isWhole(*seconds)) {
            wrongType("RoomMember", "lastSeen", "a timestamp", *seen);
        }
    }
    return m;
}

void RoomMembers::insert(QString id, RoomMember member)
{
    // A linear search that keeps ids unique. A replaced member stays at its old position, so the
    // order remains that of first insertion.
    for (auto& [key, existing] : _entries) {
        if (key == id) {
            existing = std::move(member);
            return;
        }
    }
    _entries.emplace_back(std::move(id), std::move(member));
}

const RoomMember* RoomMembers::find(const QString& id) const
{
    for (const auto& [key, member] : _entries) {
        if (key == id) {
            // Points into the vector's storage. A later insert may replace the member or move the
            // entries, so the pointer must not be held across one.
            return &member;
        }
    }
    return nullptr;
}

} // namespace lumro
