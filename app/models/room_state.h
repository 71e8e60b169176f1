// The records of a shared room: its playback state, its members and its transcript lines,
// read from the room document and its "transcripts" subcollection.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QString>
#include <QStringList>

#include "common/value.h"

namespace lumro {

// The room's shared playback state (the room document's "state" map).
class RoomState {
public:
    int mood = 0;      // GameMood index; negative values read as 0, no upper bound here
    int location = 16; // GameLocation index; a room without one reads as Shop
    std::optional<QString> sceneName;
    std::optional<QString> currentSong;     // a song's display name
    std::optional<QString> currentAmbiance; // an ambience loop's display name
    std::optional<Value> currentImage;      // a map
    bool streamFriendlyFilter = false;
    std::int64_t playbackPosition = 0; // milliseconds
    std::optional<QDateTime> playbackPositionTimestamp;
    bool isPaused = false;
    QStringList playlist;
    QStringList ambiancePlaylist;
    int currentSongIndex = 0;
    int currentAmbianceIndex = 0;

    // Throws TypeError when a key holds a value of the wrong type (see the keys' rules in
    // room_state.cpp); absent and null keys take their defaults.
    [[nodiscard]] static RoomState fromMap(const Value& map);

    [[nodiscard]] QString toString() const;

    // Every field equal; pictures as samePicture compares them.
    bool operator==(const RoomState& other) const;
};

// Both none, or maps with the same keys holding equal values (in any key order).
[[nodiscard]] bool samePicture(const std::optional<Value>& a, const std::optional<Value>& b);

// One member of a room (an entry of the room document's "members").
class RoomMember {
public:
    QString userId;
    QString displayName = QStringLiteral("Anonymous");
    QString role = QStringLiteral("member"); // "host" for the creator
    bool isActive = false;
    bool booted = false;
    std::optional<std::int64_t> color; // 0xAARRGGBB

    bool operator==(const RoomMember&) const = default;

    // Throws TypeError when the entry cannot be read.
    [[nodiscard]] static RoomMember fromMap(const Value& map);
};

// A room's members by user id, in the order the document lists them.
class RoomMembers {
public:
    using Entry = std::pair<QString, RoomMember>;

    // Replaces the member under id, or appends it.
    void insert(QString id, RoomMember member);
    [[nodiscard]] const RoomMember* find(const QString& id) const;
    [[nodiscard]] bool contains(const QString& id) const { return find(id) != nullptr; }
    [[nodiscard]] std::size_t size() const { return _entries.size(); }
    [[nodiscard]] bool empty() const { return _entries.empty(); }
    [[nodiscard]] auto begin() const { return _entries.begin(); }
    [[nodiscard]] auto end() const { return _entries.end(); }

private:
    std::vector<Entry> _entries;
};

// One line of the room transcript.
struct RoomTranscript {
    QString docId;
    QString userId;
    QString displayName = QStringLiteral("Anonymous");
    QString transcript; // cleaned of non-speech tokens, never empty
    bool operator==(const RoomTranscript&) const = default;
};

} // namespace lumro
