// One music track of the catalogue, keeping its whole catalogue row.
#pragma once

#include <QString>
#include <QStringList>

#include "common/value.h"

namespace lumro {

class Song {
public:
    Song() = default;
    Song(QString songName_, QString artistName_, QString audioPath_, QString displayName_, Value raw_)
        : songName(std::move(songName_)), artistName(std::move(artistName_)), audioPath(std::move(audioPath_)),
          displayName(std::move(displayName_)), raw(std::move(raw_))
    {
    }

    QString songName;
    QString artistName;
    QString audioPath;   // an absolute URL or a path among the app's assets
    QString displayName; // "<title> | <artist>": the track's identity
    Value raw = Value::object();

    // True when "stream-friendly", "stream_friendly", "streamFriendly" or "Stream Friendly"
    // holds the boolean true.
    [[nodiscard]] bool isStreamFriendly() const;

    // Keys "songName", "artistName", "audioPath", "displayName", "raw", in that order.
    [[nodiscard]] Value toJson() const;
    // The four strings are required; without "raw" (or with null) the map itself is the row.
    // Throws TypeError.
    static Song fromJson(const Value& json);

    // Title and artist of a catalogue display name: split at every " | ", the first piece is
    // the title (the whole name without a separator), the second the artist ("Unknown").
    static std::pair<QString, QString> splitDisplayName(const QString& displayName);
};

} // namespace lumro
