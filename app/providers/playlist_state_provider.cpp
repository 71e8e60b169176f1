/*
 * Holds three catalogues as shared, constant objects and derives from them playlists that point to
 * those same objects. A playlist comes either from loadByMoodLocation, which filters by mood and
 * location flags and shuffles, or from setPlaylistFromRoom, which looks up display names and keeps
 * the room's order. Both paths replace the lists first, then settle the indices, and only then let
 * refreshSong and refreshAmbiance publish the item at each index. The picture has no index and
 * goes straight to its notifier.
 */
#include "app/providers/playlist_state_provider.h"

#include <algorithm>
#include <map>
#include <random>

#include "app/models/catalog_row.h"

namespace lumro {
namespace {

// Moves each item into its own shared object. Playlists and notifiers then share ownership, so the
// current item stays alive when its playlist is replaced, and two equal pointers mean the same
// catalogue entry.
template <class T>
std::vector<std::shared_ptr<const T>> shared(std::vector<T> items)
{
    std::vector<std::shared_ptr<const T>> out;
    out.reserve(items.size());
    for (auto& item : items) {
        out.push_back(std::make_shared<const T>(std::move(item)));
    }
    return out;
}

// Catalogue order, then a fresh unseeded shuffle.
template <class T>
std::vector<std::shared_ptr<const T>> filtered(const std::vector<std::shared_ptr<const T>>& catalogue, GameMood mood,
    GameLocation location)
{
    std::vector<std::shared_ptr<const T>> out;
    for (const auto& item : catalogue) {
        if (catalog_json::moodFlagged(item->raw, mood) && catalog_json::locationFlagged(item->raw, location)) {
            out.push_back(item);
        }
    }
    std::mt19937 random{std::random_device{}()};
    std::shuffle(out.begin(), out.end(), random);
    return out;
}

// Names looked up in the catalogue by display name (a later duplicate wins), unknown ones dropped.
template <class T>
std::vector<std::shared_ptr<const T>> byNames(const std::vector<std::shared_ptr<const T>>& catalogue,
    const QStringList& names)
{
    // Assignment overwrites, which is what lets a later duplicate win; findSongByDisplayName takes
    // the first one instead.
    std::map<QString, std::shared_ptr<const T>> index;
    for (const auto& item : catalogue) {
        index[item->displayName] = item;
    }
    std::vector<std::shared_ptr<const T>> out;
    // The result follows the order of names, and a name listed twice gives its item twice. A
    // dropped name moves the later ones up: of A, X, B with X unknown, B ends at 1 instead of 2.
    for (const QString& name : names) {
        if (auto it = index.find(name); it != index.end()) {
            out.push_back(it->second);
        }
    }
    return out;
}

// Finds the current entry by name first, because names dropped by byNames can shift positions, and
// falls back to the given index when the name is absent or not in the list.
template <class T>
std::optional<int> roomIndex(const std::vector<std::shared_ptr<const T>>& playlist, int index,
    const std::optional<QString>& currentName)
{
    // An empty list has to leave here: the upper bound of the clamp below would be -1, under its
    // lower bound.
    if (playlist.empty()) {
        return std::nullopt;
    }
    if (currentName) {
        for (std::size_t i = 0; i < playlist.size(); ++i) {
            if (playlist[i]->displayName == *currentName) {
                return static_cast<int>(i);
            }
        }
    }
    // In a list of 3, index 5 becomes 2 and -1 becomes 0.
    return std::clamp(index, 0, static_cast<int>(playlist.size()) - 1);
}

// Relies on the index being in range for the list, which holds because each method that replaces a
// playlist also sets its index, clamped, wrapped or none.
template <class T>
std::shared_ptr<const T> at(const std::vector<std::shared_ptr<const T>>& list, const std::optional<int>& index)
{
    if (!index || list.empty()) {
        return nullptr;
    }
    return list[static_cast<std::size_t>(*index)];
}

// None for a missing or null entry. A value that isn't a string is returned as its serialized
// text, so the number 7 reads as "7".
std::optional<QString> textEntry(const Value& map, const char* key)
{
    const Value* v = value::find(map, key);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    return QString::fromStdString(v->is_string() ? v->get<std::string>() : v->dump());
}

} // namespace

PlaylistStateProvider::PlaylistStateProvider(std::vector<Song> songs, std::vector<Ambiance> ambiance,
    std::vector<LumroImage> images)
    : _songs(shared(std::move(songs))), _ambiance(shared(std::move(ambiance))), _images(shared(std::move(images)))
{
    // The counts come from the members because the parameters have already been moved from.
    _log.info(QStringLiteral("Created PlaylistStateProvider with %1 songs, %2 ambiance and %3 images")
                  .arg(_songs.size())
                  .arg(_ambiance.size())
                  .arg(_images.size()));
}

// An empty list is logged and returned as it is, not treated as an error. The location filters all
// three lists, although the last two warnings print only the mood.
PlaylistStateProvider::NewPlaylists PlaylistStateProvider::buildNewPlaylists(GameMood mood, GameLocation location) const
{
    NewPlaylists lists{filtered(_songs, mood, location), filtered(_ambiance, mood, location),
        filtered(_images, mood, location)};
    if (lists.newMusicPlaylist.empty()) {
        _log.warning(QStringLiteral("No music found for both mood ") + moodToString(mood) + QStringLiteral(" and location ")
            + locationToString(location));
    }
    if (lists.newAmbiancePlaylist.empty()) {
        _log.warning(QStringLiteral("No ambiance found for mood ") + moodToString(mood));
    }
    if (lists.newImagePlaylist.empty()) {
        _log.warning(QStringLiteral("No images found for mood ") + moodToString(mood));
    }
    return lists;
}

Task<> PlaylistStateProvider::loadByMoodLocation(GameMood mood, GameLocation location, bool keepImage)
{
    NewPlaylists lists = buildNewPlaylists(mood, location);
    _musicPlaylist = std::move(lists.newMusicPlaylist);
    _ambiancePlaylist = std::move(lists.newAmbiancePlaylist);
    _imagePlaylist = std::move(lists.newImagePlaylist);
    // Index 0 needs at least one entry; without one the index is none and the refresh below
    // publishes null. Both indices must be set before the refresh calls, which read them.
    _currentSongIndex = _musicPlaylist.empty() ? std::nullopt : std::optional<int>(0);
    _currentAmbianceIndex = _ambiancePlaylist.empty() ? std::nullopt : std::optional<int>(0);
    refreshSong();
    refreshAmbiance();
    // With keepImage the shown picture may be one that the new picture playlist doesn't contain.
    if (!keepImage) {
        currentImageNotifier.set(_imagePlaylist.empty() ? nullptr : _imagePlaylist.front());
    }
    co_return;
}

void PlaylistStateProvider::setSongIndex(int index)
{
    if (_musicPlaylist.empty()) {
        return;
    }
    // With 4 songs, 9 selects index 3 and -2 selects index 0.
    _currentSongIndex = std::clamp(index, 0, static_cast<int>(_musicPlaylist.size()) - 1);
    refreshSong();
}

void PlaylistStateProvider::incrementAmbianceIndex()
{
    if (_ambiancePlaylist.empty()) {
        return;
    }
    const int size = static_cast<int>(_ambiancePlaylist.size());
    // With 3 loops the index runs 0, 1, 2 and back to 0, as (2 + 1) % 3 is 0. A single loop stays
    // at 0, so the same object is set again.
    _currentAmbianceIndex = (_currentAmbianceIndex.value_or(0) + 1) % size;
    refreshAmbiance();
}

void PlaylistStateProvider::setPlaylistFromRoom(const QStringList& playlist, const QStringList& ambiancePlaylist,
    int currentSongIndex, int currentAmbianceIndex, const std::optional<QString>& currentAmbiance,
    const std::optional<Value>& currentImage, const std::optional<QString>& currentSong)
{
    // The lists are rebuilt before the indices because roomIndex searches the new lists, not the
    // names the room sent.
    _musicPlaylist = byNames(_songs, playlist);
    _ambiancePlaylist = byNames(_ambiance, ambiancePlaylist);
    _currentSongIndex = roomIndex(_musicPlaylist, currentSongIndex, currentSong);
    _currentAmbianceIndex = roomIndex(_ambiancePlaylist, currentAmbianceIndex, currentAmbiance);
    refreshSong();
    refreshAmbiance();
    currentImageNotifier.set(resolveRoomImage(currentImage));
}

// Tries the path, then the file name, against the catalogue, and builds a new picture only when
// neither matches. Returning the catalogue's own object lets the notifier recognise a picture that
// is already shown.
ImageRef PlaylistStateProvider::resolveRoomImage(const std::optional<Value>& map) const
{
    if (!map || !map->is_object()) {
        return nullptr;
    }
    // "path" is used only when "imagePath" is missing or null; an empty "imagePath" counts as
    // present.
    const QString path = textEntry(*map, "imagePath").value_or(textEntry(*map, "path").value_or(QString()));
    const QString fileName = textEntry(*map, "fileName").value_or(QString());
    if (!path.isEmpty()) {
        for (const auto& image : _images) {
            if (image->imagePath == path) {
                return image;
            }
        }
    }
    if (!fileName.isEmpty()) {
        for (const auto& image : _images) {
            if (image->fileName == fileName) {
                return image;
            }
        }
    }
    // A file name unknown to the catalogue isn't enough to build a picture, which needs a path.
    if (path.isEmpty()) {
        return nullptr;
    }
    const Value* raw = value::find(*map, "raw");
    Value row = raw && raw->is_object() ? *raw : Value::object();
    const Value* credit = value::find(*map, "credit");
    const Value* rowCredit = value::find(row, "Credit");
    // The map's credit only fills a gap: a credit already in the raw row is kept. The row is a
    // copy, so the caller's map doesn't change.
    if (credit && !credit->is_null() && (!rowCredit || rowCredit->is_null())) {
        row["Credit"] = *credit;
    }
    // Without a file name the last path segment serves, so "a/b/cave.png" gives "cave.png". Each
    // call makes a new object, so the same unlisted picture counts as a different one for the
    // notifier.
    return std::make_shared<const LumroImage>(fileName.isEmpty() ? path.section(QLatin1Char('/'), -1) : fileName, path,
        std::move(row));
}

SongRef PlaylistStateProvider::findSongByDisplayName(const QString& name) const
{
    for (const auto& song : _songs) {
        if (song->displayName == name) {
            return song;
        }
    }
    return nullptr;
}

Task<> PlaylistStateProvider::dispose()
{
    currentSongNotifier.dispose();
    currentAmbianceNotifier.dispose();
    currentImageNotifier.dispose();
    co_return;
}

// To be called after every change of the music playlist or its index, as nothing else publishes
// the song.
void PlaylistStateProvider::refreshSong()
{
    currentSongNotifier.set(at(_musicPlaylist, _currentSongIndex));
}

void PlaylistStateProvider::refreshAmbiance()
{
    currentAmbianceNotifier.set(at(_ambiancePlaylist, _currentAmbianceIndex));
}

} // namespace lumro
