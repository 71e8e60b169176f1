/*
 * Reads and writes a track, and answers questions from its catalogue row and display name.
 */
#include "app/models/song.h"

#include "app/models/catalog_row.h"

namespace lumro {

bool Song::isStreamFriendly() const
{
    // One true column is enough; a false under another spelling does not cancel it.
    for (const char* column : {"stream-friendly", "stream_friendly", "streamFriendly", "Stream Friendly"}) {
        if (catalog_json::flagSet(raw, QString::fromLatin1(column))) {
            return true;
        }
    }
    return false;
}

Value Song::toJson() const
{
    Value j = Value::object();
    j["songName"] = songName.toStdString();
    j["artistName"] = artistName.toStdString();
    j["audioPath"] = audioPath.toStdString();
    j["displayName"] = displayName.toStdString();
    j["raw"] = raw;
    return j;
}

Song Song::fromJson(const Value& json)
{
    using namespace catalog_json;
    // C++ leaves the order of these calls open, so with several bad keys the one reported is not
    // fixed.
    return Song(requireString(json, "Song", "songName"), requireString(json, "Song", "artistName"),
        requireString(json, "Song", "audioPath"), requireString(json, "Song", "displayName"), rawRow(json, "Song"));
}

std::pair<QString, QString> Song::splitDisplayName(const QString& displayName)
{
    const QStringList pieces = displayName.split(QStringLiteral(" | "));
    // "A | B | C" gives "A" and "B", dropping the rest. "A | " has an empty second piece, so its
    // artist is "", not "Unknown".
    return {pieces.value(0), pieces.size() >= 2 ? pieces.at(1) : QStringLiteral("Unknown")};
}

} // namespace lumro
