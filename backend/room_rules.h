// The rules of shared rooms that do not touch storage: join codes and the limit on guessing
// them, the room-state fields a member may write and their types, and member entries.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/value.h"

namespace lumro::backend::rooms {

// Join codes are as long as the app's join field accepts: four letters A to Z (about 457,000
// codes). Guessing is held back by a RateWindow of failed joins, and a joiner shows up in the member list.
inline constexpr int joinCodeLength = 4;
inline constexpr std::size_t maxDisplayNameLength = 40;
inline constexpr std::size_t maxTranscriptLength = 2000;
// Room-state sizes: a text (and each entry of a list of texts) in characters, a list's
// entries, and any list or map as JSON text. A room of a few hundred catalogue rows fits.
inline constexpr std::size_t maxStateTextLength = 500;
inline constexpr std::size_t maxStateListLength = 2000;
inline constexpr std::size_t maxStateValueBytes = 128 * 1024;

// The member colours, in order; the creator gets the first, later members the next ones.
inline constexpr std::int64_t memberColors[6] = {0xFFE53935, 0xFF1E88E5, 0xFF43A047, 0xFF8E24AA, 0xFFFF9800, 0xFF00ACC1};

// A fresh code from the given source of random numbers below a bound (uniform).
[[nodiscard]] std::string newJoinCode(const std::function<std::uint32_t(std::uint32_t bound)>& uniform);
// The code trimmed and in capitals when it has the form of a join code, else none.
[[nodiscard]] std::optional<std::string> normalizeJoinCode(const Value& code);

// Why updates cannot be written to a room's "state", or none when they can: updates must be a
// map whose keys are room-state fields, each holding a value of the field's type (null resets
// a field to its default). Sizes stay within the maxState limits.
[[nodiscard]] std::optional<std::string> checkStateUpdates(const Value& updates);
// The room-state fields that hold timestamps (written as RFC 3339 text).
[[nodiscard]] bool isTimestampField(const std::string& key);
// Every member may set the scene; everything else needs the host or collaborative control.
[[nodiscard]] bool needsControl(const Value& updates);

// The text without blanks at its ends.
[[nodiscard]] std::string trimmed(const std::string& text);
// The number of characters (code points) of UTF-8 text.
[[nodiscard]] std::size_t characterCount(const std::string& utf8);
// UTF-8 text cut after at most n characters.
[[nodiscard]] std::string truncateCharacters(const std::string& utf8, std::size_t n);

// A display name trimmed, or none when it is empty or longer than maxDisplayNameLength
// characters.
[[nodiscard]] std::optional<std::string> cleanDisplayName(const std::string& name);

// A member entry of the room document (plain values; "lastSeen" is added by the writer).
[[nodiscard]] Value memberEntry(const std::string& uid, const std::string& displayName, bool host, std::size_t joinOrder);

// Events per account (failed joins, rooms made, transcript lines) in a sliding window. Only
// the latest maxEvents of an account are kept.
class RateWindow {
public:
    RateWindow(int maxEvents, std::int64_t windowMs) : _maxEvents(maxEvents), _windowMs(windowMs) {}

    // Fewer than maxEvents in the window.
    [[nodiscard]] bool allowed(const std::string& uid, std::int64_t nowMs);
    // The events in the window, up to maxEvents.
    [[nodiscard]] int count(const std::string& uid, std::int64_t nowMs);
    void note(const std::string& uid, std::int64_t nowMs);

private:
    void expire(std::deque<std::int64_t>& times, std::int64_t nowMs) const;

    int _maxEvents;
    std::int64_t _windowMs;
    std::map<std::string, std::deque<std::int64_t>> _events;
};

} // namespace lumro::backend::rooms
