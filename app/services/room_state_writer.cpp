#include "app/services/room_state_writer.h"

#include <algorithm>
#include <limits>

#include "app/services/room_service.h"

namespace lumro {
namespace {

// The keys of the room's playback: the playlists, the current entries, the picture and the
// transport. A user's choice of any of them holds the playback for the engine's writes.
bool isPlaybackKey(const std::string& key)
{
    static const char* const keys[] = {"playlist", "ambiancePlaylist", "currentSongIndex", "currentAmbianceIndex",
        "currentSong", "currentAmbiance", "currentImage", "playbackPosition", "isPaused"};
    return std::ranges::any_of(keys, [&key](const char* k) { return key == k; });
}

auto byKey(const std::string& key)
{
    return [&key](const auto& w) { return w.key == key; };
}

// base with the fields that overlay names replaced by its values.
RoomState overlaid(RoomState base, const Value& overlay)
{
    const RoomState o = RoomState::fromMap(overlay);
    const auto has = [&overlay](const char* key) { return overlay.contains(key); };
    if (has("mood")) {
        base.mood = o.mood;
    }
    if (has("location")) {
        base.location = o.location;
    }
    if (has("sceneName")) {
        base.sceneName = o.sceneName;
    }
    if (has("currentSong")) {
        base.currentSong = o.currentSong;
    }
    if (has("currentAmbiance")) {
        base.currentAmbiance = o.currentAmbiance;
    }
    if (has("currentImage")) {
        base.currentImage = o.currentImage;
    }
    if (has("streamFriendlyFilter")) {
        base.streamFriendlyFilter = o.streamFriendlyFilter;
    }
    if (has("playbackPosition")) {
        base.playbackPosition = o.playbackPosition;
        base.playbackPositionTimestamp.reset(); // stamped when it is sent
    }
    if (has("isPaused")) {
        base.isPaused = o.isPaused;
    }
    if (has("playlist")) {
        base.playlist = o.playlist;
    }
    if (has("ambiancePlaylist")) {
        base.ambiancePlaylist = o.ambiancePlaylist;
    }
    if (has("currentSongIndex")) {
        base.currentSongIndex = o.currentSongIndex;
    }
    if (has("currentAmbianceIndex")) {
        base.currentAmbianceIndex = o.currentAmbianceIndex;
    }
    return base;
}

} // namespace

RoomStateWriter::RoomStateWriter(RoomService& rooms, Clock& clock) : _rooms(rooms), _clock(clock)
{
    _inRoom = _rooms.isInRoomNotifier.listen([this](const bool& in) {
        if (!in) {
            _reset();
        }
    });
    // The backend answers again: what waits for its retry goes now. An attempt under way since
    // before it was lost most likely went out on a flow that died: it is given up on (its
    // sequence keeps it from landing after the next) and the next goes now.
    _reachable = _rooms.backendReachableNotifier.listen([this](const bool& reachable) {
        if (!reachable) {
            _lostDuringAttempt = _inFlight;
            return;
        }
        if (std::exchange(_lostDuringAttempt, false) && _inFlight) {
            _log.info(QStringLiteral("Room write under way since the backend was lost goes again"));
            ++_attempts;
            _inFlight = false;
        }
        if (_retry.isActive()) {
            _retry.cancel();
        }
        _send();
    });
}

RoomStateWriter::~RoomStateWriter()
{
    dispose();
}

void RoomStateWriter::dispose()
{
    if (_disposed) {
        return;
    }
    _disposed = true;
    _alive.end();
    _inRoom.cancel();
    _reachable.cancel();
    _reset();
}

Task<bool> RoomStateWriter::write(Value update, Source source, std::int64_t seen)
{
    if (_disposed || !_rooms.roomId() || !update.is_object()) {
        co_return false;
    }
    if (source == Source::engine) {
        // The engine's view of the room lags behind this user's choices on their way.
        bool holdsPlayback = false;
        Value kept = Value::object();
        for (const auto& [key, v] : update.items()) {
            if (isPlaybackKey(key) && (_heldByUser(key) || _choiceAfter(key, seen))) {
                holdsPlayback = true;
            } else if (!_heldByUser(key)) {
                kept[key] = v;
            }
        }
        if (holdsPlayback) {
            _log.info(QStringLiteral("The engine's room write gives way to a choice on its way"));
            co_return false;
        }
        update = std::move(kept);
    }
    if (update.empty()) {
        co_return false;
    }
    for (const auto& [key, v] : update.items()) {
        _merge(key, v, source);
    }
    const std::uint64_t version = _nextVersion++;
    for (Waiting& w : _unsent) {
        if (update.contains(w.key)) {
            w.version = version;
        }
    }
    Completer<bool> done;
    _waiters.emplace_back(version, done);
    _send();
    co_return co_await done;
}

std::shared_ptr<const RoomState> RoomStateWriter::wantedState() const
{
    const std::shared_ptr<const RoomState> room = _rooms.roomStateNotifier.value();
    if (!room || (_unsent.empty() && _unseen.empty())) {
        return room;
    }
    Value overlay = Value::object();
    for (const Waiting& w : _unseen) {
        if (_unseenYet(w)) {
            overlay[w.key] = w.value;
        }
    }
    for (const Waiting& w : _unsent) {
        overlay[w.key] = w.value;
    }
    return std::make_shared<const RoomState>(overlaid(*room, overlay));
}

bool RoomStateWriter::isWaitingFor(const std::string& key) const
{
    return std::ranges::any_of(_unsent, byKey(key))
        || std::ranges::any_of(_unseen, [&](const Waiting& w) { return w.key == key && _unseenYet(w); });
}

bool RoomStateWriter::_heldByUser(const std::string& key) const
{
    const auto user = [&key](const Waiting& w) { return w.key == key && w.source == Source::user; };
    return std::ranges::any_of(_unsent, user)
        || std::ranges::any_of(_unseen, [&](const Waiting& w) { return user(w) && _unseenYet(w); });
}

bool RoomStateWriter::_choiceAfter(const std::string& key, std::int64_t seen) const
{
    const auto it = _userStored.find(key);
    return it != _userStored.end() && it->second > seen;
}

void RoomStateWriter::_merge(const std::string& key, const Value& value, Source source)
{
    const auto it = std::ranges::find_if(_unsent, byKey(key));
    if (it == _unsent.end()) {
        Waiting w;
        w.key = key;
        w.value = value;
        w.source = source;
        _unsent.push_back(std::move(w));
        return;
    }
    it->value = value;
    it->source = source;
    it->stamp.reset(); // a new choice: stamped when it first goes
}

void RoomStateWriter::_send()
{
    if (_disposed || _inFlight || _unsent.empty() || _retry.isActive() || !_rooms.roomId()) {
        return;
    }
    startDetached(_attempt());
}

Task<> RoomStateWriter::_attempt()
{
    using Outcome = RoomWriteResult::Outcome;
    auto alive = _alive.guard();
    _inFlight = true;
    _lostDuringAttempt = false;
    const std::uint64_t attempt = ++_attempts;
    Value updates = Value::object();
    std::vector<std::pair<std::string, std::uint64_t>> sent;
    std::optional<std::string> stamp;
    for (Waiting& w : _unsent) {
        updates[w.key] = w.value;
        sent.emplace_back(w.key, w.version);
        if (w.key == "playbackPosition") {
            if (!w.stamp) {
                w.stamp = _rooms.backendClock().now().toString(Qt::ISODateWithMs).toStdString();
            }
            stamp = w.stamp;
        }
    }
    if (stamp) {
        updates["playbackPositionTimestamp"] = *stamp;
    }
    const std::uint64_t carried = _nextVersion - 1;
    // Newer than every earlier write of this user, also one of an earlier run of the program;
    // at the top of the range it stays there (and is refused as stale while the room holds it).
    const std::int64_t next = _sequence == std::numeric_limits<std::int64_t>::max() ? _sequence : _sequence + 1;
    _sequence = std::max(next, static_cast<std::int64_t>(_clock.now().toMSecsSinceEpoch()) * 1000);
    const std::int64_t sequence = _sequence;
    const RoomWriteResult result = co_await _rooms.sendRoomState(std::move(updates), sequence, kAttemptLimit);
    if (!alive || attempt != _attempts) {
        co_return; // given up on: a newer attempt carries its values
    }
    _inFlight = false;
    if (!_rooms.roomId()) {
        co_return; // left meanwhile: _reset() finished everything
    }
    if (result.outcome == Outcome::written || result.outcome == Outcome::refused) {
        _retryPause = Millis(0);
    }
    _staleInARow = result.outcome == Outcome::stale ? _staleInARow + 1 : 0;
    switch (result.outcome) {
    case Outcome::written:
        _landed(sent, sequence);
        _finish(carried, true);
        break;
    case Outcome::refused:
        // Sending the same again would be refused again; newer values still go.
        _dropSent(sent);
        _finish(carried, false);
        break;
    case Outcome::stale:
        // The room holds a newer write of this user (a clock set back): go on above it, at
        // once the first time, after the back-off when that was refused too.
        _sequence = std::max(_sequence, result.storedSequence.value_or(_sequence));
        if (_staleInARow > 1) {
            _finish(carried, false);
            _retryLater();
        }
        break;
    case Outcome::unanswered:
        _finish(carried, false);
        _retryLater();
        break;
    }
    _send();
}

void RoomStateWriter::_landed(const std::vector<std::pair<std::string, std::uint64_t>>& sent, std::int64_t sequence)
{
    // Kept until the room's state shows this write; a room that has shown none of this user's
    // sequences yet cannot tell, and the room's state may have come back before the answer.
    const std::optional<std::int64_t> shown = _rooms.ownStateSequence();
    const bool watch = shown && *shown < sequence;
    std::erase_if(_unseen, [this](const Waiting& w) { return !_unseenYet(w); });
    for (const auto& [key, version] : sent) {
        const auto it = std::ranges::find_if(_unsent, byKey(key));
        if (it == _unsent.end() || it->version != version) {
            continue; // a newer value of the key waits to go
        }
        Waiting stored = std::move(*it);
        _unsent.erase(it);
        if (stored.source == Source::user) {
            _userStored[key] = sequence;
        }
        std::erase_if(_unseen, byKey(key));
        if (watch) {
            stored.sequence = sequence;
            _unseen.push_back(std::move(stored));
        }
    }
}

void RoomStateWriter::_dropSent(const std::vector<std::pair<std::string, std::uint64_t>>& sent)
{
    for (const auto& [key, version] : sent) {
        std::erase_if(_unsent, [&](const Waiting& w) { return w.key == key && w.version == version; });
    }
}

void RoomStateWriter::_retryLater()
{
    _retryPause = _retryPause.count() == 0 ? kFirstRetry : std::min(kLongestRetry, _retryPause * 2);
    _log.info(QStringLiteral("Room write goes again in %1 ms").arg(_retryPause.count()));
    auto alive = _alive.guard();
    _retry = _clock.singleShot(_retryPause, [this, alive] {
        if (alive) {
            _send();
        }
    });
}

void RoomStateWriter::_finish(std::uint64_t carried, bool stored)
{
    auto it = std::partition(_waiters.begin(), _waiters.end(), [carried](const auto& w) { return w.first > carried; });
    for (auto done = it; done != _waiters.end(); ++done) {
        done->second.complete(stored);
    }
    _waiters.erase(it, _waiters.end());
}

bool RoomStateWriter::_unseenYet(const Waiting& stored) const
{
    // A state that holds this user's write n shows every value stored up to n.
    const std::optional<std::int64_t> shown = _rooms.ownStateSequence();
    return shown && *shown < stored.sequence;
}

void RoomStateWriter::_reset()
{
    _retry.cancel();
    _retryPause = Millis(0);
    _staleInARow = 0;
    _unsent.clear();
    _unseen.clear();
    _userStored.clear();
    for (auto& [version, done] : std::exchange(_waiters, {})) {
        done.complete(false);
    }
}

} // namespace lumro
