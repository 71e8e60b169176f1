/*
 * Decides who may change a room and builds the updates that go to it. A new mood or location
 * becomes a whole set of playlists through _playlistUpdate, while playlists the engine chose
 * itself are passed on by _writeRoomPlaylistSync. Choices build on _roomWanted, the state with the
 * writes still on their way, so quick changes in a row do not undo each other. The playlist
 * provider is created at first use.
 */
#include "app/app_state.h"

#include "app/app_state_reading.h"
#include "app/models/lumro_image.h"
#include "app/models/room_state.h"
#include "app/models/song.h"
#include "app/platform/exception.h"
#include "app/providers/playlist_state_provider.h"
#include "app/providers/room_state_provider.h"
#include "app/services/foreground_task_service.h"
#include "app/services/room_service.h"
#include "app/services/task_protocol.h"

namespace lumro {

using app_state_reading::clampedLocation;
using app_state_reading::clampedMood;
using app_state_reading::keyText;
using app_state_reading::presentEntry;
using app_state_reading::readMap;
using app_state_reading::readOptionalText;

// ---- rooms

PlaylistStateProvider& AppState::playlistStateProvider()
{
    // Built once from what the bridge holds at the first call; later changes to the bridge's lists
    // are not picked up here. Without a bridge the library is empty.
    if (!_playlistStateProvider) {
        std::vector<Song> songs;
        std::vector<Ambiance> ambiance;
        std::vector<LumroImage> images;
        if (_bridge) {
            songs = _bridge->songs.value_or(std::vector<Song>{});
            ambiance = _bridge->ambiance.value_or(std::vector<Ambiance>{});
            images = _bridge->images.value_or(std::vector<LumroImage>{});
        }
        _playlistStateProvider =
            std::make_unique<PlaylistStateProvider>(std::move(songs), std::move(ambiance), std::move(images));
    }
    return *_playlistStateProvider;
}

// Destroys the provider in use, so references got from playlistStateProvider end here. After a
// null one, the next call builds the default again.
void AppState::usePlaylistStateProvider(std::unique_ptr<PlaylistStateProvider> provider)
{
    _playlistStateProvider = std::move(provider);
}

bool AppState::_inRoom() const
{
    return _rooms.isInRoomNotifier.value();
}

// Does not ask whether there is a room; hasPlaybackAuthority adds that.
bool AppState::hasRoomAuthority() const
{
    return _rooms.isHostNotifier.value() || _rooms.collaborativeControlNotifier.value();
}

std::shared_ptr<const RoomState> AppState::_roomWanted() const
{
    return _roomWriter.wantedState();
}

// The room's mood and location as they will be: a choice still on its way counts, so the next
// one is built on it and an equal one is not written again.
GameMood AppState::_roomMood() const
{
    const std::shared_ptr<const RoomState> room = _roomWanted();
    // With mood A shown and B still being written, this is B: choosing B again is ignored, and
    // choosing A is written.
    return room && _roomWriter.isWaitingFor(task_keys::kMood) ? clampedMood(room->mood) : moodNotifier.value();
}

GameLocation AppState::_roomLocation() const
{
    const std::shared_ptr<const RoomState> room = _roomWanted();
    return room && _roomWriter.isWaitingFor(task_keys::kLocation) ? clampedLocation(room->location)
                                                                  : locationNotifier.value();
}

// Writes the mood together with the location, because the playlists depend on the pair. The
// notifier is not set here.
void AppState::setMoodForRoom(GameMood mood)
{
    if (!hasRoomAuthority()) {
        _log.info(QStringLiteral("setMoodForRoom: no authority to update room state"));
        return;
    }
    if (mood == _roomMood()) {
        _log.info(QStringLiteral("setMoodForRoom ignored: already ") + moodToString(mood));
        return;
    }
    _writeRoom(_playlistUpdate(mood, _roomLocation()));
}

void AppState::setLocationForRoom(GameLocation location)
{
    if (!hasRoomAuthority()) {
        _log.info(QStringLiteral("setLocationForRoom: no authority to update room state"));
        return;
    }
    if (location == _roomLocation()) {
        _log.info(QStringLiteral("setLocationForRoom ignored: already ") + locationToString(location));
        return;
    }
    // Takes the mood from _roomMood, so that a mood still on its way is not undone by this write.
    _writeRoom(_playlistUpdate(_roomMood(), location));
}

// Builds the update for a new mood and location: fresh playlists, both starting at their first
// entry, position 0 and not paused.
Value AppState::_playlistUpdate(GameMood mood, GameLocation location)
{
    using namespace task_keys;
    PlaylistStateProvider::NewPlaylists lists = playlistStateProvider().buildNewPlaylists(mood, location);
    const bool filtered = streamFriendlyFilterNotifier.value();
    Value music = Value::array();
    for (const SongRef& song : lists.newMusicPlaylist) {
        // The filter is applied before the indices are set, so index 0 is the first song that
        // passes. If only the second of three does, the playlist holds that one song.
        if (!filtered || song->isStreamFriendly()) {
            music.push_back(song->displayName.toStdString());
        }
    }
    Value ambiance = Value::array();
    for (const AmbianceRef& loop : lists.newAmbiancePlaylist) {
        ambiance.push_back(loop->displayName.toStdString());
    }
    Value update = Value::object();
    update[kMood] = moodIndex(mood);
    update[kLocation] = locationIndex(location);
    update[kPlaylist] = music;
    update[kAmbiancePlaylist] = ambiance;
    update[kCurrentSongIndex] = 0;
    update[kCurrentAmbianceIndex] = 0;
    // With an empty playlist the current song is null while its index is still 0.
    update[kCurrentSong] = music.empty() ? Value() : music.front();
    update[kCurrentAmbiance] = ambiance.empty() ? Value() : ambiance.front();
    update[kCurrentImage] = lists.newImagePlaylist.empty() ? Value() : lists.newImagePlaylist.front()->toJson();
    update[kPlaybackPosition] = 0;
    update[kIsPaused] = false;
    return update;
}

void AppState::_writeRoomPlaylistSync(const Value& payload)
{
    using namespace task_keys;
    if (!_inRoom() || !hasRoomAuthority()) {
        return;
    }
    const Value& map = readMap(payload, "roomPlaylistSync");
    const auto entry = [&map](const char* key) {
        const Value* v = value::find(map, key);
        return v ? *v : Value();
    };
    Value update = Value::object();
    // These three are left out when absent or null, whereas the six in the next loop are written
    // as null when missing.
    for (const char* key : {kMood, kLocation, kSceneName}) {
        if (const Value* v = presentEntry(map, key)) {
            update[key] = *v;
        }
    }
    for (const char* key :
        {kPlaylist, kAmbiancePlaylist, kCurrentSongIndex, kCurrentAmbianceIndex, kCurrentSong, kCurrentAmbiance}) {
        update[key] = entry(key);
    }
    if (const Value* image = presentEntry(map, kCurrentImage)) {
        update[kCurrentImage] = *image;
    }
    update[kPlaybackPosition] = entry(kPlaybackPosition);
    update[kIsPaused] = entry(kIsPaused);
    const Value* seen = value::find(map, kSeenStateSequence);
    // A missing or non-numeric sequence is passed as 0. The update holds copies, so the detached
    // write does not depend on the payload.
    startDetached(_roomWriter.write(std::move(update), RoomStateWriter::Source::engine,
        seen ? value::asTruncated(*seen).value_or(0) : 0));
}

void AppState::_batchedRoomApply(const Value& payload)
{
    using namespace task_keys;
    // Asked at the start and again right before the write, after the playlists have been built.
    const auto allowed = [this] {
        return _inRoom() && !RoomStateProvider::isApplyingRoomState && hasRoomAuthority()
            && _rooms.roomStateNotifier.value();
    };
    if (!allowed()) {
        return;
    }
    const Value& map = readMap(payload, "batchedPendingRoomApply");
    const Value* mood = value::find(map, kMood);
    const Value* location = value::find(map, kLocation);
    const Value* scene = value::find(map, kScene);
    if (!mood && !location && !scene) {
        return;
    }
    // Relies on allowed() having found a room state. The copy keeps the values fixed while the
    // update is built.
    const RoomState room = *_roomWanted();
    const auto index = [](const Value* v, std::int64_t fallback, const char* key) {
        // A missing or null entry falls back to the room's own value: with only location 4 given
        // and the room at mood 2, the playlists are built for 2 and 4.
        if (!v || v->is_null()) {
            return fallback;
        }
        const std::optional<std::int64_t> i = value::asTruncated(*v);
        if (!i) {
            throw TypeError(keyText(key) + " is not a number: " + v->dump());
        }
        return *i;
    };
    Value update = Value::object();
    // A scene alone adds no playlist fields, so the update holds just its name.
    if (mood || location) {
        update = _playlistUpdate(clampedMood(index(mood, room.mood, kMood)),
            clampedLocation(index(location, room.location, kLocation)));
    }
    if (scene) {
        // A scene that is not a map, or has no name, is written as "Custom".
        const std::optional<QString> name = scene->is_object() ? readOptionalText(*scene, kName) : std::nullopt;
        update[kSceneName] = name.value_or(QStringLiteral("Custom")).toStdString();
    }
    if (allowed()) {
        _writeRoom(std::move(update));
    }
}

// False outside a room and while a room state is being applied, so commands given during that time
// are ignored.
bool AppState::hasPlaybackAuthority() const
{
    return _inRoom() && !RoomStateProvider::isApplyingRoomState && hasRoomAuthority();
}

} // namespace lumro
