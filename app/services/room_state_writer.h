// One program's writes to its room's state, as a state to reach rather than a list to replay:
// the latest value of each key wins; one write is out at a time and carries every key not yet
// stored, with its latest value; a write that failed or got no answer goes again after a
// back-off until it lands (at once when the backend is heard from again); and every write
// carries a sequence that the backend checks, so a write given up on (its request is
// cancelled after kAttemptLimit) is refused should it arrive after the one that replaced it.
// A position goes with the backend's time of its first sending, also when it goes again: the
// backend knows it by that stamp and keeps the time it stored it with.
//
// The engine's own writes (the playlist sync after a song it started) copy the engine's view
// of the room, which lags behind this user's choices while they are on their way: such a write
// never replaces a value of a user choice that the room has not shown yet, and it is dropped
// whole when such a choice holds the playback. The engine's playback view is as of the room
// snapshot it applied last: a user choice of the playback stored after that one (a pause
// after a mood whose empty playlist the engine never got) holds the playback too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/room_state.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "app/platform/logging.h"
#include "app/platform/subscription.h"
#include "common/value.h"

namespace lumro {

class RoomService;

class RoomStateWriter {
public:
    enum class Source { user, engine };

    // An attempt without an answer by then is cancelled and counts as failed.
    static constexpr Millis kAttemptLimit{10000};
    // The pause before a failed write goes again: the first, doubled after each failure up
    // to the longest.
    static constexpr Millis kFirstRetry{500};
    static constexpr Millis kLongestRetry{5000};

    RoomStateWriter(RoomService& rooms, Clock& clock);
    ~RoomStateWriter();
    // The program's end: no retry and no attempt under way goes on, and what waits for a
    // write completes with false.
    void dispose();
    RoomStateWriter(const RoomStateWriter&) = delete;
    RoomStateWriter& operator=(const RoomStateWriter&) = delete;

    // Adds the update's keys to what this program wants in the room and sends them. Completes
    // when the first attempt that carries them has ended: true when it was stored (false out
    // of a room). After a failure they go on being sent. An engine write names the newest of
    // this program's writes its playback view shows (seen, 0 for none).
    Task<bool> write(Value update, Source source = Source::user, std::int64_t seen = 0);

    // The room's state with this program's values on their way laid over it: what the room
    // holds once they land. Null while the room has no state.
    [[nodiscard]] std::shared_ptr<const RoomState> wantedState() const;
    // A value of this key is on its way: not yet stored, or stored and not yet in the room's
    // state as it came back.
    [[nodiscard]] bool isWaitingFor(const std::string& key) const;

private:
    struct Waiting {
        std::string key;
        Value value;
        Source source = Source::user;
        std::uint64_t version = 0; // unsent: the write that set it
        std::int64_t sequence = 0; // unseen: the write that stored it
        std::optional<std::string> stamp; // a position: the backend's time of its first sending
    };

    [[nodiscard]] bool _heldByUser(const std::string& key) const;
    // A user's choice of this playback key was stored after the write seen.
    [[nodiscard]] bool _choiceAfter(const std::string& key, std::int64_t seen) const;
    void _merge(const std::string& key, const Value& value, Source source);
    void _send();
    Task<> _attempt();
    void _landed(const std::vector<std::pair<std::string, std::uint64_t>>& sent, std::int64_t sequence);
    void _dropSent(const std::vector<std::pair<std::string, std::uint64_t>>& sent);
    void _retryLater();
    void _finish(std::uint64_t carried, bool stored);
    // A stored value the room's state has not shown yet.
    [[nodiscard]] bool _unseenYet(const Waiting& stored) const;
    void _reset();

    Logger _log{QStringLiteral("RoomStateWriter")};
    RoomService& _rooms;
    Clock& _clock;
    std::vector<Waiting> _unsent; // not yet stored, in the order first written
    std::vector<Waiting> _unseen; // stored, not yet in the room's state as it came back
    std::map<std::string, std::int64_t> _userStored; // the sequence that last stored a user's value
    std::vector<std::pair<std::uint64_t, Completer<bool>>> _waiters;
    std::uint64_t _nextVersion = 1;
    std::int64_t _sequence = 0;
    bool _inFlight = false;
    std::uint64_t _attempts = 0;     // the attempt under way is the newest
    bool _lostDuringAttempt = false; // the backend was told lost while it is under way
    bool _disposed = false;
    int _staleInARow = 0;
    Millis _retryPause{0};
    TimerHandle _retry;
    Subscription _inRoom;
    Subscription _reachable;
    AliveToken _alive;
};

} // namespace lumro
