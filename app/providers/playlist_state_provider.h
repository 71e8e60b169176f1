// The current playlists (music, ambience, pictures) for a mood and a location, or as a
// shared room dictates them, with the current song, ambience loop and picture as observable
// values. Items are shared catalogue objects: a notifier tells its listeners only when it
// is set to a different object.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QStringList>

#include "app/models/ambiance.h"
#include "app/models/location.h"
#include "app/models/lumro_image.h"
#include "app/models/mood.h"
#include "app/models/song.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"
#include "app/platform/observable.h"

namespace lumro {

using SongRef = std::shared_ptr<const Song>;
using AmbianceRef = std::shared_ptr<const Ambiance>;
using ImageRef = std::shared_ptr<const LumroImage>;

class PlaylistStateProvider {
public:
    PlaylistStateProvider(std::vector<Song> songs, std::vector<Ambiance> ambiance, std::vector<LumroImage> images);
    PlaylistStateProvider(const PlaylistStateProvider&) = delete;
    PlaylistStateProvider& operator=(const PlaylistStateProvider&) = delete;

    // The catalogues, never changed.
    [[nodiscard]] const std::vector<SongRef>& songs() const { return _songs; }
    [[nodiscard]] const std::vector<AmbianceRef>& ambiance() const { return _ambiance; }
    [[nodiscard]] const std::vector<ImageRef>& images() const { return _images; }

    [[nodiscard]] const std::vector<SongRef>& musicPlaylist() const { return _musicPlaylist; }
    [[nodiscard]] const std::vector<AmbianceRef>& ambiancePlaylist() const { return _ambiancePlaylist; }
    [[nodiscard]] const std::vector<ImageRef>& imagePlaylist() const { return _imagePlaylist; }
    [[nodiscard]] std::optional<int> currentSongIndex() const { return _currentSongIndex; }
    [[nodiscard]] std::optional<int> currentAmbianceIndex() const { return _currentAmbianceIndex; }

    // Null while nothing is current.
    Observable<SongRef> currentSongNotifier;
    Observable<AmbianceRef> currentAmbianceNotifier;
    Observable<ImageRef> currentImageNotifier;

    struct NewPlaylists {
        std::vector<SongRef> newMusicPlaylist;
        std::vector<AmbianceRef> newAmbiancePlaylist;
        std::vector<ImageRef> newImagePlaylist;
    };
    // The rows flagged with the mood and the location (its display text or an alias), each
    // list shuffled afresh. Changes nothing.
    [[nodiscard]] NewPlaylists buildNewPlaylists(GameMood mood, GameLocation location) const;

    // Replaces the three playlists and starts each at its first entry; with keepImage the
    // shown picture stays. Completes without waiting.
    Task<> loadByMoodLocation(GameMood mood, GameLocation location, bool keepImage);

    // Clamped into the playlist; nothing on an empty playlist.
    void setSongIndex(int index);
    // Wraps around; nothing on an empty playlist.
    void incrementAmbianceIndex();

    // Rebuilds music and ambience from the room's display names (names missing from the
    // catalogue are left out) and shows the room's picture ({"imagePath", "fileName", "raw"}
    // or {"path", "credit"}). The picture playlist stays.
    void setPlaylistFromRoom(const QStringList& playlist, const QStringList& ambiancePlaylist, int currentSongIndex,
        int currentAmbianceIndex, const std::optional<QString>& currentAmbiance, const std::optional<Value>& currentImage,
        const std::optional<QString>& currentSong);

    // The first catalogue song with exactly this display name.
    [[nodiscard]] SongRef findSongByDisplayName(const QString& name) const;

    Task<> dispose();

private:
    void refreshSong();
    void refreshAmbiance();
    [[nodiscard]] ImageRef resolveRoomImage(const std::optional<Value>& map) const;

    std::vector<SongRef> _songs;
    std::vector<AmbianceRef> _ambiance;
    std::vector<ImageRef> _images;
    std::vector<SongRef> _musicPlaylist;
    std::vector<AmbianceRef> _ambiancePlaylist;
    std::vector<ImageRef> _imagePlaylist;
    std::optional<int> _currentSongIndex;
    std::optional<int> _currentAmbianceIndex;
    Logger _log{QStringLiteral("PlaylistStateProvider")};
};

} // namespace lumro
