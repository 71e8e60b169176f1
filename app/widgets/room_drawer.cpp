/*
 * Drives the room panel by turning its actions into calls on the room service and the service's
 * notifiers into properties and signals. Actions that wait run as detached coroutines: each sets
 * its flags, awaits the service, and uses the panel again only while its alive guard holds. The
 * room's own state is not kept here but read from the notifiers; a change of room, members, code
 * or host flag runs _onRoomStateChanged, which clears stale input, rebuilds the member rows and
 * then signals. What is kept is unsent input, progress flags and a switch value awaiting
 * confirmation.
 */
#include "app/widgets/room_drawer.h"

#include <algorithm>

#include <QClipboard>
#include <QGuiApplication>

#include "app/app_state.h"
#include "app/platform/cloud.h"
#include "app/platform/exception.h"
#include "app/services/room_service.h"

namespace lumro {
namespace {

// Built on first use, so install() works however early in the process it is called.
RoomPanelServices& roomPanelServices()
{
    static RoomPanelServices services;
    return services;
}

// Fills each unset field, so the constructor can bind its references without a null check. A
// caller may set just one field, say the clock, and still get a working panel.
RoomPanelServices resolved(RoomPanelServices s)
{
    if (!s.rooms) {
        s.rooms = &RoomService::instance();
    }
    if (!s.state) {
        s.state = &AppState::instance();
    }
    if (!s.auth) {
        s.auth = &cloud::auth();
    }
    if (!s.clock) {
        s.clock = &Clock::system();
    }
    if (!s.copyText) {
        s.copyText = [](const QString& text) {
            // Only a QGuiApplication has a clipboard. With a plain QCoreApplication, or no
            // application at all, the cast gives null and the copy does nothing.
            if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
                QGuiApplication::clipboard()->setText(text);
            }
        };
    }
    return s;
}

// Plain ASCII letters only; QChar::isLetter would also let accented and non-Latin letters into a
// room code.
bool isCodeLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

} // namespace

void RoomPanelServices::install(RoomPanelServices services)
{
    roomPanelServices() = std::move(services);
}

// Returns a copy, so a later install() reaches only panels made after it.
RoomPanelServices RoomPanelServices::installed()
{
    return roomPanelServices();
}

// With a known creator the roles are ignored: creator "u7" among "u1", "u7" and "u9" gives u7, u1,
// u9, even if u1 has the role "host". A creator who is booted or absent leaves the list purely in
// id order.
std::vector<RoomMember> orderedRoomMembers(const RoomMembers& members, const std::optional<QString>& createdBy)
{
    std::vector<RoomMember> shown;
    for (const auto& [id, member] : members) {
        if (!member.booted) {
            shown.push_back(member);
        }
    }
    const auto first = [&createdBy](const RoomMember& m) {
        return createdBy ? m.userId == *createdBy : m.role == QLatin1String("host");
    };
    std::stable_sort(shown.begin(), shown.end(), [&first](const RoomMember& a, const RoomMember& b) {
        const bool fa = first(a);
        const bool fb = first(b);
        // Just one of the two belongs in front, and fa is true exactly when it is a. Two of the
        // same kind fall through to the ids, which keeps the ordering strict as the sort requires.
        if (fa != fb) {
            return fa;
        }
        return a.userId < b.userId; // code-unit order
    });
    return shown;
}

// ---- the panel

RoomContentState::RoomContentState(QObject* parent) : RoomContentState(RoomPanelServices::installed(), parent) {}

// _services is declared before _rooms and _state in the class, so it is resolved before they are
// bound to what it points at. Moving those declarations would bind the references too early.
RoomContentState::RoomContentState(RoomPanelServices services, QObject* parent)
    : QObject(parent), _services(resolved(std::move(services))), _rooms(*_services.rooms), _state(*_services.state),
      _members(this)
{
    // The generic parameter lets one callback serve notifiers of different value types. The value
    // is ignored because the handler reads the service's current state afresh.
    const auto onRoom = [this](const auto&) { _onRoomStateChanged(); };
    _subscriptions.push_back(_rooms.isInRoomNotifier.listen(onRoom));
    _subscriptions.push_back(_rooms.membersNotifier.listen(onRoom));
    _subscriptions.push_back(_rooms.roomCodeNotifier.listen(onRoom));
    _subscriptions.push_back(_rooms.roomStateNotifier.listen(onRoom));
    _subscriptions.push_back(_rooms.isHostNotifier.listen(onRoom));
    // The member list also follows the creator and the collaborative-control flag.
    const auto onMembers = [this](const auto&) {
        // The rows come first, so whoever reacts to roomChanged already finds the new list.
        _rebuildMembers();
        Q_EMIT roomChanged();
    };
    _subscriptions.push_back(_rooms.createdByNotifier.listen(onMembers));
    _subscriptions.push_back(_rooms.collaborativeControlNotifier.listen(onMembers));
    _subscriptions.push_back(_state.streamFriendlyFilterNotifier.listen([this](const bool&) { Q_EMIT inviteChanged(); }));
    _subscriptions.push_back(_rooms.backendReachableNotifier.listen([this](const bool&) { Q_EMIT serverNoticeChanged(); }));
    // A panel opened while already in a room needs its rows now, without waiting for the next
    // change.
    _rebuildMembers();
}

RoomContentState::~RoomContentState()
{
    // Turns the guards held by waiting tasks false, so that they return instead of touching a
    // destroyed panel.
    _alive.end();
    // The timer's callback holds this panel's pointer and must not fire after it is gone.
    _endSessionTimer.cancel();
}

bool RoomContentState::inRoom() const
{
    return _rooms.isInRoomNotifier.value();
}

// Out of a room the notice stays empty even if the server cannot be reached.
QString RoomContentState::serverNotice() const
{
    return inRoom() && !_rooms.backendReachableNotifier.value() ? kServerOutOfReach : QString();
}

bool RoomContentState::isHost() const
{
    return _rooms.isHostNotifier.value();
}

bool RoomContentState::collaborativeControl() const
{
    return _rooms.collaborativeControlNotifier.value();
}

// The mask is decided first, so "****" also stands where there is no code; "N/A" shows only with
// the mask off.
QString RoomContentState::codeShown() const
{
    if (streamFriendlyShown()) {
        return QStringLiteral("****");
    }
    return _rooms.roomCodeNotifier.value().value_or(QStringLiteral("N/A"));
}

bool RoomContentState::hasCode() const
{
    return _rooms.roomCodeNotifier.value().has_value();
}

// A choice just made on the switch wins over the stored value until _onRoomStateChanged drops it.
bool RoomContentState::streamFriendlyShown() const
{
    return _pendingStreamFriendly.value_or(_state.streamFriendlyFilterNotifier.value());
}

// Unwanted characters are skipped rather than refused as a whole: "ab1cde" becomes "ABCD", with
// the 1 left out and the e beyond the limit.
void RoomContentState::setJoinCode(const QString& text)
{
    QString code;
    for (const QChar c : text) {
        if (isCodeLetter(c) && code.size() < kCodeLength) {
            code.append(c.toUpper());
        }
    }
    const bool changed = code != _joinCode;
    _joinCode = code;
    // An error belongs to the code it was shown for, so it goes once the code really differs.
    if (changed && _joinError) {
        _setJoinError(std::nullopt);
    }
    // Told also when the field's own text was refused, so that the field shows the code again.
    if (changed || text != code) {
        Q_EMIT joinCodeChanged();
    }
}

// Text past the limit is cut, and the signal goes out even if the kept 40 are unchanged, so the
// field drops the extra characters. The length counts QString's UTF-16 units.
void RoomContentState::setEditName(const QString& text)
{
    const QString name = text.left(kMaxDisplayName);
    const bool changed = name != _editName;
    _editName = name;
    if (changed || text != name) {
        Q_EMIT editNameChanged();
    }
}

// Takes off one prefix at most: "Exception: Error: no room" gives "Error: no room".
QString RoomContentState::extractErrorMessage(const QString& failure)
{
    static const QString prefixes[] = {QStringLiteral("Exception: "), QStringLiteral("Error: "),
        QStringLiteral("FormatException: "), QStringLiteral("Uncaught error: ")};
    for (const QString& prefix : prefixes) {
        if (failure.startsWith(prefix)) {
            return failure.mid(prefix.size()).trimmed();
        }
    }
    return failure;
}

// ---- out of a room

void RoomContentState::createRoom()
{
    startDetached(createRoomTask());
}

Task<> RoomContentState::createRoomTask()
{
    // Checked here as well as by the buttons, because the task can be started directly. Creating
    // and joining shut each other out.
    if (busy()) {
        co_return;
    }
    _isCreating = true;
    _joinError.reset();
    Q_EMIT joinChanged();
    // Taken before the first wait; a guard asked for afterwards would already need the panel to
    // exist.
    const auto alive = _alive.guard();
    // The services outlive the panel; the panel may go while this waits.
    RoomService& rooms = _rooms;
    AppState& state = _state;
    // A copy, so that a failure is still logged after the panel has gone.
    const Logger log = _log;
    std::optional<QString> failure;
    // One failure text covers both steps: an error while getting the playback info means that no
    // room is asked for.
    try {
        Task<std::optional<Value>> asked = state.getPlaybackInfoForRoomCreate();
        std::optional<Value> info = co_await std::move(asked);
        Task<Value> created = rooms.createRoom(std::move(info), state.streamFriendlyFilterNotifier.value());
        co_await std::move(created);
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    if (failure) {
        log.severe(QStringLiteral("Error creating room: ") + *failure);
    }
    if (!alive) {
        co_return;
    }
    _notice(failure ? QStringLiteral("Failed to create room: ") + *failure : QStringLiteral("Room created!"));
    // A failed creation enters no room, so the flag has to be cleared here too, or busy() would
    // keep the buttons disabled. After a success the room's own change may have cleared it
    // already.
    _isCreating = false;
    Q_EMIT joinChanged();
}

void RoomContentState::showInlineJoinRoomEntry()
{
    if (busy()) {
        return;
    }
    _showJoinEntry = true;
    _joinError.reset();
    _joinCode.clear();
    Q_EMIT joinChanged();
    Q_EMIT joinCodeChanged();
}

// Refused while busy, so a running join keeps its entry and code until it has an outcome.
void RoomContentState::hideInlineJoinRoomEntry()
{
    if (busy()) {
        return;
    }
    _showJoinEntry = false;
    _isJoining = false;
    _joinError.reset();
    _joinCode.clear();
    Q_EMIT joinChanged();
    Q_EMIT joinCodeChanged();
}

// Busy is checked before the length, so a press during a running join puts no error under the
// field.
void RoomContentState::submitJoin()
{
    if (busy()) {
        return;
    }
    const QString code = _joinCode.trimmed().toUpper();
    if (code.size() != kCodeLength) {
        _setJoinError(kEnterCode);
        return;
    }
    startDetached(joinRoomTask(code));
}

void RoomContentState::submitJoinFromKeyboard()
{
    const QString code = _joinCode.trimmed().toUpper();
    if (code.size() == kCodeLength) {
        // Busy is left to joinRoomTask, which returns at once.
        startDetached(joinRoomTask(code));
    }
}

// The code is taken by value: the coroutine outlives the call that started it, and a reference to
// the caller's string would dangle.
Task<> RoomContentState::joinRoomTask(QString code)
{
    if (busy()) {
        co_return;
    }
    _isJoining = true;
    _joinError.reset();
    Q_EMIT joinChanged();
    const auto alive = _alive.guard();
    RoomService& rooms = _rooms;
    Clock& clock = *_services.clock;
    const Logger log = _log;
    std::optional<QString> failure;
    try {
        // At the limit the request is not cancelled: a late success still enters the room.
        Task<Value> join = rooms.joinRoom(code);
        // Whichever comes first, the join's outcome or the 15000 ms limit, ends the wait; the
        // limit arrives as a TimeoutException.
        Task<Value> limited = withTimeout(std::move(join), kJoinLimit, kJoinTimedOut.toStdString(), clock);
        co_await std::move(limited);
    } catch (const TimeoutException&) {
        // Given the same textual form as other failures, so that one path below logs it and strips
        // a known prefix for display.
        failure = Exception(kJoinTimedOut).toString();
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    if (failure) {
        log.severe(QStringLiteral("Error joining room: ") + *failure);
    }
    if (!alive) {
        co_return;
    }
    if (failure) {
        const QString message = extractErrorMessage(*failure);
        // Set directly, not through _setJoinError, which would signal while _isJoining is still
        // true. The one signal at the end tells both changes together.
        _joinError = message;
        _notice(QStringLiteral("Failed to join room: ") + message);
    } else {
        _notice(QStringLiteral("Joined room!"));
    }
    _isJoining = false;
    Q_EMIT joinChanged();
}

// ---- in a room

void RoomContentState::copyRoomCode()
{
    // Without a code nothing is copied and no notice appears.
    const std::optional<QString> code = _rooms.roomCodeNotifier.value();
    if (!code) {
        return;
    }
    _services.copyText(*code); // the real code, masked or not
    _notice(QStringLiteral("Invite code copied"));
}

// The choice is kept and signalled before the state is asked to store it, so the switch moves at
// once and does not jump back while the room still holds the old value.
void RoomContentState::setStreamFriendly(bool on)
{
    _pendingStreamFriendly = on;
    Q_EMIT inviteChanged();
    _state.setStreamFriendlyFilter(on);
}

// Does nothing when nobody is signed in. If the own user is not among the members, editing starts
// with an empty name.
void RoomContentState::startEditingDisplayName()
{
    const std::optional<QString> own = _ownUserId();
    if (!own) {
        return;
    }
    const RoomMember* me = _rooms.membersNotifier.value().find(*own);
    _editingUserId = *own;
    setEditName(me ? me->displayName : QString());
    Q_EMIT editingChanged();
}

void RoomContentState::saveDisplayName()
{
    startDetached(saveDisplayNameTask());
}

Task<> RoomContentState::saveDisplayNameTask()
{
    // A second save while one is running is dropped.
    if (_isSavingName) {
        co_return;
    }
    const QString name = _editName.trimmed();
    if (name.isEmpty()) {
        _notice(QStringLiteral("Display name cannot be empty"));
        co_return;
    }
    if (name.size() > kMaxDisplayName) {
        _notice(QStringLiteral("Display name must be 40 characters or fewer"));
        co_return;
    }
    const std::optional<QString> own = _ownUserId();
    // This pointer into the member list is used only before the wait below, as the list may be
    // replaced during it.
    const RoomMember* me = own ? _rooms.membersNotifier.value().find(*own) : nullptr;
    // An unchanged name just closes the field, without a request or a notice.
    if (me && me->displayName == name) {
        _endEditing();
        co_return;
    }
    _isSavingName = true;
    Q_EMIT editingChanged();
    const auto alive = _alive.guard();
    Task<bool> update = _rooms.updateOwnRoomDisplayName(name);
    const bool saved = co_await std::move(update);
    if (!alive) {
        co_return;
    }
    // Cleared before either branch signals, because editingChanged also announces savingName. On
    // failure the field stays open with the typed text, ready for another try.
    _isSavingName = false;
    if (saved) {
        _endEditing(); // the new name shows once the room document brings it back
        _notice(QStringLiteral("Display name updated"));
    } else {
        Q_EMIT editingChanged();
        _notice(QStringLiteral("Failed to update display name"));
    }
}

// Ignored during a save, whose outcome decides whether the field closes.
void RoomContentState::cancelEditingDisplayName()
{
    if (_isSavingName) {
        return;
    }
    _endEditing();
}

// Guests' calls and unknown values are ignored. "boot" only asks for confirmation, and the kick
// itself waits for confirmKick. Granting is for one member, whereas "remove_collaborative" ignores
// the id and turns off the setting for the room.
void RoomContentState::memberAction(const QString& userId, const QString& value)
{
    if (!isHost()) {
        return;
    }
    if (value == QLatin1String("boot")) {
        Q_EMIT kickConfirmationRequested(userId);
    } else if (value == QLatin1String("collaborative")) {
        startDetached(grantTask(userId));
    } else if (value == QLatin1String("remove_collaborative")) {
        startDetached(removeCollaborativeTask());
    }
}

void RoomContentState::confirmKick(const QString& userId)
{
    startDetached(kickTask(userId));
}

Task<> RoomContentState::kickTask(QString userId)
{
    // No notice: the member goes when the room document marks them booted.
    Task<> kicked = _rooms.kickPlayer(std::move(userId));
    // Nothing of the panel is used after this wait, so no alive guard is needed.
    co_await std::move(kicked);
}

Task<> RoomContentState::grantTask(QString userId)
{
    const auto alive = _alive.guard();
    Task<> granted = _rooms.grantCollaborativeControl(std::move(userId));
    co_await std::move(granted);
    if (alive) {
        _notice(QStringLiteral("Collaborative control granted"));
    }
}

Task<> RoomContentState::removeCollaborativeTask()
{
    const auto alive = _alive.guard();
    Task<> updated = _rooms.updateRoomSettings(Value::object({{"collaborativeControl", false}}));
    co_await std::move(updated);
    if (alive) {
        _notice(QStringLiteral("Collaborative control removed"));
    }
}

void RoomContentState::leaveRoom()
{
    startDetached(leaveRoomTask());
}

// Resets no panel fields itself; that happens in _onRoomStateChanged when the service reports the
// room gone.
Task<> RoomContentState::leaveRoomTask()
{
    const auto alive = _alive.guard();
    Task<> left = _rooms.leaveRoom();
    co_await std::move(left);
    if (alive) {
        _notice(QStringLiteral("Left room"));
    }
}

// Two presses are needed within 5000 ms. A press at 0 s arms and one at 4 s ends the session; had
// the second come at 6 s, the timer would have disarmed the button and that press would arm it
// anew.
void RoomContentState::endSessionPressed()
{
    if (_endSessionArmed) {
        startDetached(endSessionTask());
        return;
    }
    _endSessionArmed = true;
    _endSessionTimer.cancel();
    // Started before the signal, so that endSessionCounting already reads true when the button
    // asks.
    _endSessionTimer = _services.clock->singleShot(kEndSessionConfirm, [this] { _disarmEndSession(); });
    Q_EMIT endSessionArmedChanged();
}

Task<> RoomContentState::endSessionTask()
{
    // Otherwise the confirmation window could run out and disarm the button while the request is
    // under way. The button stays armed, but no longer counting.
    _endSessionTimer.cancel();
    Q_EMIT endSessionArmedChanged(); // the confirmation's fill starts over
    const auto alive = _alive.guard();
    Task<> ended = _rooms.endSession();
    co_await std::move(ended);
    if (!alive) {
        co_return;
    }
    // If the room's end was reported during the wait, the button is disarmed already and this
    // sends no second signal.
    _disarmEndSession();
    _notice(QStringLiteral("Session ended"));
}

bool RoomContentState::endSessionCounting() const
{
    return _endSessionArmed && _endSessionTimer.isActive();
}

// ---- changes of the room

void RoomContentState::_onRoomStateChanged()
{
    const std::shared_ptr<const RoomState> room = _rooms.roomStateNotifier.value();
    // An update still carrying the old value must not undo the choice: with true pending, a room
    // state of false keeps it and the next one of true releases it.
    if (_pendingStreamFriendly && room && *_pendingStreamFriendly == room->streamFriendlyFilter) {
        _pendingStreamFriendly.reset();
    }
    // Entering by whatever way clears the entry form, so a join that succeeds after its time limit
    // also removes the timeout error.
    if (inRoom()) {
        _showJoinEntry = false;
        _isCreating = false;
        _isJoining = false;
        _joinError.reset();
        _joinCode.clear();
    } else {
        // Covers each way out of a room, so an armed button or half-typed name does not carry over
        // into the next one.
        _disarmEndSession();
        _editingUserId.reset();
        _isSavingName = false;
        _editName.clear();
        // A switch value chosen in a room that went says nothing about the next one.
        _pendingStreamFriendly.reset();
    }
    _rebuildMembers();
    // Sent only after fields and rows are settled, so a reader of any property sees one consistent
    // state. The handler does not know which notifier called it and therefore tells everything.
    Q_EMIT roomChanged();
    Q_EMIT joinChanged();
    Q_EMIT joinCodeChanged();
    Q_EMIT inviteChanged();
    Q_EMIT editingChanged();
    Q_EMIT editNameChanged();
    Q_EMIT serverNoticeChanged();
}

// The " (Host)" suffix follows the role while the order follows the creator, so the first row need
// not carry it. When signed out, no row is marked as own.
void RoomContentState::_rebuildMembers()
{
    const std::optional<QString> own = _ownUserId();
    std::vector<RoomMemberRow> rows;
    for (const RoomMember& m : orderedRoomMembers(_rooms.membersNotifier.value(), _rooms.createdByNotifier.value())) {
        const bool host = m.role == QLatin1String("host");
        rows.push_back(RoomMemberRow{m.userId, host ? m.displayName + QStringLiteral(" (Host)") : m.displayName,
            QColor::fromRgba(static_cast<QRgb>(_rooms.getMemberColorValue(m.userId))), host, own && m.userId == *own,
            m.isActive});
    }
    _members.setRows(std::move(rows));
}

std::optional<QString> RoomContentState::_ownUserId() const
{
    if (const std::optional<CloudUser> user = _services.auth->currentUser()) {
        return user->uid;
    }
    return std::nullopt;
}

void RoomContentState::_setJoinError(std::optional<QString> error)
{
    _joinError = std::move(error);
    Q_EMIT joinChanged();
}

void RoomContentState::_endEditing()
{
    _editingUserId.reset();
    _editName.clear();
    Q_EMIT editingChanged();
    Q_EMIT editNameChanged();
}

// Also the timer's own callback. It signals only on a real change, as it runs on each room update
// received outside a room.
void RoomContentState::_disarmEndSession()
{
    _endSessionTimer.cancel();
    if (_endSessionArmed) {
        _endSessionArmed = false;
        Q_EMIT endSessionArmedChanged();
    }
}

void RoomContentState::_notice(const QString& text)
{
    Q_EMIT notice(text);
}

} // namespace lumro
