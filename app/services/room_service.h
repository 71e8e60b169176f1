// The one client of shared rooms in the process. Every change goes through a backend room
// function; the room document and its last transcript lines come back through two listeners
// and are kept in observable values that the screens and the room-state application watch.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>

#include "app/models/room_state.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "app/platform/http_client.h"
#include "app/platform/logging.h"
#include "app/platform/observable.h"
#include "app/platform/subscription.h"
#include "app/services/backend_clock.h"
#include "common/value.h"

namespace lumro {

class BackendFunctions;
class CloudAuth;
class CloudDocuments;
class Clock;
class ServiceException;
struct DocumentSnapshot;
struct QuerySnapshot;

// The outcome of one attempt of a room-state write.
struct RoomWriteResult {
    enum class Outcome {
        written,    // stored
        refused,    // answered with a refusal that sending it again would not change, or not in a room
        unanswered, // no answer in time, or an answer that asks to try later (5xx, 429)
        stale,      // a newer write of this user is stored already (storedSequence)
    };
    Outcome outcome = Outcome::refused;
    std::optional<std::int64_t> storedSequence;
};

class RoomService {
public:
    RoomService(CloudAuth& auth, CloudDocuments& documents, BackendFunctions& functions, Clock& clock);
    ~RoomService();
    RoomService(const RoomService&) = delete;
    RoomService& operator=(const RoomService&) = delete;

    // The process-wide instance on the default cloud app, made on first use.
    static RoomService& instance();
    // Replaces the process-wide instance (tests). The caller keeps ownership.
    static void setInstance(RoomService* service);
    // The process-wide instance when one was made (or set), else null.
    [[nodiscard]] static RoomService* existing();
    // The program's end: the room's listeners stop and nothing of this service runs any
    // more. The room is not left: the other members see this one as they would after a
    // lost connection.
    void dispose();

    // The member colours, in order; a room's creator gets the first.
    static constexpr std::int64_t palette[6] = {0xFFE53935, 0xFF1E88E5, 0xFF43A047, 0xFF8E24AA, 0xFFFF9800, 0xFF00ACC1};
    static constexpr int transcriptWindow = 20;

    Observable<std::vector<RoomTranscript>> transcriptsNotifier;
    Observable<std::shared_ptr<const RoomState>> roomStateNotifier;
    Observable<RoomMembers> membersNotifier;
    Observable<std::optional<QString>> roomCodeNotifier;
    Observable<bool> isInRoomNotifier{false};
    Observable<bool> isHostNotifier{false};
    Observable<std::optional<QString>> createdByNotifier;
    Observable<bool> collaborativeControlNotifier{false};
    Observable<bool> bootedNotifier{false};
    Observable<bool> sessionEndedNotifier{false};
    // The room's backend answers: false once this program's room calls have found it out of
    // reach for kUnreachableGrace, or its listener tells it lost (the listener has its own
    // silence bound and grace); true again once the listener is connected and heard, and on an
    // answered call while it is. True out of a room.
    Observable<bool> backendReachableNotifier{true};
    static constexpr Millis kUnreachableGrace{2000};

    [[nodiscard]] const std::optional<QString>& roomId() const { return _roomId; }
    [[nodiscard]] const std::optional<QDateTime>& joinedAt() const { return _joinedAt; }

    // The answer map; fails with a message (the local state is unchanged then).
    Task<Value> createRoom(std::optional<Value> playbackInfo, bool streamFriendlyFilter);
    Task<Value> joinRoom(QString code);
    // These report failures only in the log.
    Task<> leaveRoom();
    Task<> endSession();
    // One attempt of a room-state write of RoomStateWriter: sequence orders this user's writes
    // (the backend refuses one that is not newer than the newest it stored), a write that sets
    // the position without a stamp is stamped with the backend's time as it is sent, and one
    // without an answer within limit is cancelled. A refusal is logged severe, a missing answer
    // at warning (it is sent again).
    Task<RoomWriteResult> sendRoomState(Value updates, std::int64_t sequence, Millis limit);
    // The backend's clock, from the answers of the room functions. The room's times in
    // roomStateNotifier are on this program's clock already.
    [[nodiscard]] const BackendClock& backendClock() const { return _backendClock; }
    // This user's newest write sequence in the room document's last snapshot.
    [[nodiscard]] std::optional<std::int64_t> ownStateSequence() const { return _ownStateSequence; }
    Task<> updateRoomSettings(Value settings);
    Task<> grantCollaborativeControl(QString targetUserId);
    Task<> kickPlayer(QString targetUserId);
    Task<bool> updateOwnRoomDisplayName(QString name);
    Task<> addRoomTranscript(QString text);
    // Stops following the room and clears every local room value at once, telling the
    // backend nothing (as a closed program does): a log-out leaves nothing of the room behind.
    void forgetRoom();

    // The member's own colour, else one of the palette by its place among the sorted ids
    // (or by a hash of the id for someone who is not a member).
    [[nodiscard]] std::int64_t getMemberColorValue(const QString& userId) const;
    [[nodiscard]] bool consumeSkipNextHostCreatePlaybackApply();

private:
    Task<HttpHeaders> _authHeaders();
    [[nodiscard]] QString _accountDisplayName() const;
    Task<> _startListeningToRoom(QString roomId);
    void _startListeningToTranscripts(const QString& roomId);
    Task<> _stopListeningToRoom();
    void _stopListeners();
    void _clearLocalRoomState();
    // Leave's and end's way out: clear once the listeners have stopped.
    Task<> _stopListeningAndClear();
    // The listener's ways out: stop and clear at once.
    void _leaveLocally();
    void _onRoomSnapshot(const DocumentSnapshot& snapshot);
    void _handleRoomSnapshot(const DocumentSnapshot& snapshot);
    void _onRoomError(const ServiceException& error);
    void _onTranscripts(const QuerySnapshot& snapshot);
    // The answer's text on status 200; otherwise fails with the refusal's text (the answer's
    // "error", else refused, with the body when it is not a JSON object).
    Task<QString> _postForAnswer(QString path, Value body, QString refused);
    struct PostOptions {
        std::optional<Millis> timeout; // the request is cancelled when no answer came by then
        LogLevel failureLevel = LogLevel::Severe;
        std::function<void(Value&)> beforeSend; // the body's last change, once the headers are ready
    };
    // One request to a room function; its answer's time goes to the backend's clock.
    Task<HttpResponse> _exchange(QString path, HttpHeaders headers, Value body, std::optional<Millis> timeout);
    // The room's state on this program's clock.
    [[nodiscard]] RoomState _onLocalClock(RoomState state);
    // Posts body to path; a request that fails without an answer is logged as errorPrefix +
    // its text and gives none.
    Task<std::optional<HttpResponse>> _post(QString path, Value body, QString errorPrefix, PostOptions options);
    Task<std::optional<HttpResponse>> _post(QString path, Value body, QString errorPrefix);
    // What the backend's answers and silences tell of its reach (backendReachableNotifier).
    void _heardFromBackend();
    void _answeredByBackend();
    void _missedBackend();
    // While in a room, posts {"roomId", key: value}; logs a refusal as _logRefused does.
    Task<> _postInRoom(QString path, std::string key, Value value, QString errorPrefix, QString failure);
    // {"roomId": the joined room's id}.
    [[nodiscard]] Value _roomBody() const;
    // Logs severe errorPrefix + "Exception: <failure>: <status> <body>".
    void _logRefused(const QString& errorPrefix, const QString& failure, const HttpResponse& response) const;

    Logger _log{QStringLiteral("RoomService")};
    CloudAuth& _auth;
    CloudDocuments& _documents;
    BackendFunctions& _functions;
    Clock& _clock;
    BackendClock _backendClock{_clock};
    // The room's last position time, on the backend's clock and on this one's: an unchanged
    // time keeps its place here while the offset is refined.
    std::optional<std::pair<QDateTime, QDateTime>> _positionTime;
    std::optional<QString> _roomId;
    std::optional<QDateTime> _joinedAt;
    bool _skipNextHostCreatePlaybackApply = false;
    std::optional<std::int64_t> _ownStateSequence;
    // A leave or end is on its way: the listener's refusal that follows is expected.
    bool _leaving = false;
    Subscription _roomSubscription;
    Subscription _transcriptsSubscription;
    Subscription _connectionSubscription;
    TimerHandle _unreachableTimer;
    bool _listenerHeard = true; // the room's listener has not told it lost since it was last heard
    AliveToken _alive;
};

} // namespace lumro
