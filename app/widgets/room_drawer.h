// The room panel's logic (RoomContent.qml lays it out): create a room, join one by its
// four-letter code, the host's invite code and stream-friendly switch, the member list with
// renaming oneself and the host's member actions, leaving (guest) and ending the session
// (host). It talks only to the room service and the app state, and reports outcomes as
// notices for the window's snack bars.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/models/room_state.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "app/platform/logging.h"
#include "app/platform/subscription.h"
#include "app/row_list_model.h"

namespace lumro {

class AppState;
class CloudAuth;
class RoomService;

// What a room panel reaches; each unset one takes the process's own.
struct RoomPanelServices {
    RoomService* rooms = nullptr; // RoomService::instance()
    AppState* state = nullptr;    // AppState::instance()
    CloudAuth* auth = nullptr;    // cloud::auth()
    Clock* clock = nullptr;       // the system clock (the join limit, the end-session confirmation)
    // Puts a text on the clipboard; unset: the application's clipboard.
    std::function<void(const QString&)> copyText;

    // What a panel made by QML uses (tests, the showcase). Unset fields keep taking the
    // process's own.
    static void install(RoomPanelServices services);
    [[nodiscard]] static RoomPanelServices installed();
};

// The member list as shown: members not booted, the creator first when known (else the
// members with role "host"), the rest by user id.
struct RoomMemberRow {
    QString userId;
    QString name; // the display name, with " (Host)" for role "host"
    QColor color;
    bool host = false;
    bool own = false;
    bool active = false;

    bool operator==(const RoomMemberRow&) const = default;
};

[[nodiscard]] std::vector<RoomMember> orderedRoomMembers(const RoomMembers& members,
    const std::optional<QString>& createdBy);

class RoomMemberListModel : public RowListModel<RoomMemberRow> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The room panel hands out its member list")

public:
    enum Role { UserIdRole = Qt::UserRole, NameRole, ColorRole, HostRole, OwnRole, ActiveRole };

    explicit RoomMemberListModel(QObject* parent = nullptr)
        : RowListModel({{UserIdRole, "userId", &RoomMemberRow::userId}, {NameRole, "name", &RoomMemberRow::name},
                           {ColorRole, "memberColor", &RoomMemberRow::color}, {HostRole, "host", &RoomMemberRow::host},
                           {OwnRole, "own", &RoomMemberRow::own}, {ActiveRole, "active", &RoomMemberRow::active}},
            parent)
    {
    }

    // Same members in the same order: only the changed rows are told (a row being edited
    // keeps its delegate); otherwise the list is rebuilt.
    void setRows(std::vector<RoomMemberRow> rows) { updateRows(std::move(rows), &RoomMemberRow::userId); }
};

class RoomContentState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool inRoom READ inRoom NOTIFY roomChanged)
    Q_PROPERTY(bool isHost READ isHost NOTIFY roomChanged)
    // Out of a room.
    Q_PROPERTY(bool showJoinEntry READ showJoinEntry NOTIFY joinChanged)
    Q_PROPERTY(bool creating READ creating NOTIFY joinChanged)
    Q_PROPERTY(bool joining READ joining NOTIFY joinChanged)
    // Creating or joining: both buttons and the entry are disabled.
    Q_PROPERTY(bool busy READ busy NOTIFY joinChanged)
    // The code field's text: letters only, at most 4, in capitals.
    Q_PROPERTY(QString joinCode READ joinCode WRITE setJoinCode NOTIFY joinCodeChanged)
    // Shown in red under the code field; empty: none.
    Q_PROPERTY(QString joinError READ joinError NOTIFY joinChanged)
    // The host's invite section.
    Q_PROPERTY(QString codeShown READ codeShown NOTIFY inviteChanged)
    Q_PROPERTY(bool hasCode READ hasCode NOTIFY inviteChanged)
    Q_PROPERTY(bool streamFriendlyShown READ streamFriendlyShown NOTIFY inviteChanged)
    // The members.
    Q_PROPERTY(RoomMemberListModel* members READ members CONSTANT)
    Q_PROPERTY(bool collaborativeControl READ collaborativeControl NOTIFY roomChanged)
    // Renaming oneself: the own id while the name field is shown, else empty.
    Q_PROPERTY(QString editingUserId READ editingUserId NOTIFY editingChanged)
    Q_PROPERTY(QString editName READ editName WRITE setEditName NOTIFY editNameChanged)
    Q_PROPERTY(bool savingName READ savingName NOTIFY editingChanged)
    // The end-session button: armed for the confirmation window after a first tap.
    Q_PROPERTY(bool endSessionArmed READ endSessionArmed NOTIFY endSessionArmedChanged)
    // Armed and the confirmation window running: the button's fill grows over it.
    Q_PROPERTY(bool endSessionCounting READ endSessionCounting NOTIFY endSessionArmedChanged)
    Q_PROPERTY(int endSessionConfirmMs READ endSessionConfirmMs CONSTANT)
    // In a room whose server cannot be reached: kServerOutOfReach; else empty.
    Q_PROPERTY(QString serverNotice READ serverNotice NOTIFY serverNoticeChanged)

public:
    static constexpr Millis kJoinLimit{15000};
    static constexpr Millis kEndSessionConfirm{5000};
    static constexpr int kCodeLength = 4;
    static constexpr int kMaxDisplayName = 40;
    static inline const QString kJoinTimedOut =
        QStringLiteral("Connection timed out. Please check your connection and try again.");
    static inline const QString kEnterCode = QStringLiteral("Enter a 4-letter room code.");
    // What every program in a room says while the room's server cannot be reached, and once
    // it answers again.
    static inline const QString kServerOutOfReach =
        QStringLiteral("The room's server can't be reached. Music already here plays on.");
    static inline const QString kServerBack = QStringLiteral("The room's server is back.");

    // Made by QML: the installed services.
    explicit RoomContentState(QObject* parent = nullptr);
    explicit RoomContentState(RoomPanelServices services, QObject* parent = nullptr);
    ~RoomContentState() override;

    [[nodiscard]] bool inRoom() const;
    [[nodiscard]] bool isHost() const;
    [[nodiscard]] bool showJoinEntry() const { return _showJoinEntry; }
    [[nodiscard]] bool creating() const { return _isCreating; }
    [[nodiscard]] bool joining() const { return _isJoining; }
    [[nodiscard]] bool busy() const { return _isCreating || _isJoining; }
    [[nodiscard]] QString joinCode() const { return _joinCode; }
    [[nodiscard]] QString joinError() const { return _joinError.value_or(QString()); }
    [[nodiscard]] QString codeShown() const;
    [[nodiscard]] bool hasCode() const;
    [[nodiscard]] bool streamFriendlyShown() const;
    [[nodiscard]] RoomMemberListModel* members() { return &_members; }
    [[nodiscard]] bool collaborativeControl() const;
    [[nodiscard]] QString editingUserId() const { return _editingUserId.value_or(QString()); }
    [[nodiscard]] QString editName() const { return _editName; }
    [[nodiscard]] bool savingName() const { return _isSavingName; }
    [[nodiscard]] bool endSessionArmed() const { return _endSessionArmed; }
    [[nodiscard]] bool endSessionCounting() const;
    [[nodiscard]] static int endSessionConfirmMs() { return static_cast<int>(kEndSessionConfirm.count()); }
    [[nodiscard]] QString serverNotice() const;

    // Keeps the letters a to z and A to Z, at most 4, in capitals.
    void setJoinCode(const QString& text);
    // At most 40 characters.
    void setEditName(const QString& text);

    // The prefixes "Exception: ", "Error: ", "FormatException: ", "Uncaught error: " (the
    // first that matches) removed and the rest trimmed; otherwise the text unchanged.
    [[nodiscard]] static QString extractErrorMessage(const QString& failure);

    Q_INVOKABLE void createRoom();
    Q_INVOKABLE void showInlineJoinRoomEntry();
    Q_INVOKABLE void hideInlineJoinRoomEntry();
    // "Join Room" under the field: joins with 4 letters, else shows the error.
    Q_INVOKABLE void submitJoin();
    // Enter in the field: joins with 4 letters, else nothing.
    Q_INVOKABLE void submitJoinFromKeyboard();
    Q_INVOKABLE void copyRoomCode();
    Q_INVOKABLE void setStreamFriendly(bool on);
    Q_INVOKABLE void startEditingDisplayName();
    Q_INVOKABLE void saveDisplayName();
    Q_INVOKABLE void cancelEditingDisplayName();
    // A member row's menu: "boot", "collaborative" or "remove_collaborative".
    Q_INVOKABLE void memberAction(const QString& userId, const QString& value);
    // The kick dialog's answer.
    Q_INVOKABLE void confirmKick(const QString& userId);
    Q_INVOKABLE void leaveRoom();
    // The end-session button: arms it, or ends the session while armed.
    Q_INVOKABLE void endSessionPressed();

    // Tasks behind the invokables (tests await them).
    Task<> createRoomTask();
    Task<> joinRoomTask(QString code);
    Task<> saveDisplayNameTask();
    Task<> endSessionTask();
    Task<> leaveRoomTask();
    Task<> kickTask(QString userId);
    Task<> grantTask(QString userId);
    Task<> removeCollaborativeTask();

Q_SIGNALS:
    void roomChanged();
    void joinChanged();
    void joinCodeChanged();
    void inviteChanged();
    void editingChanged();
    void editNameChanged();
    void endSessionArmedChanged();
    void serverNoticeChanged();
    // A short notice for the window's snack bars.
    void notice(const QString& text);
    // The host chose "Boot" on a member's row: ask before kicking.
    void kickConfirmationRequested(const QString& userId);

private:
    void _onRoomStateChanged();
    void _rebuildMembers();
    [[nodiscard]] std::optional<QString> _ownUserId() const;
    void _setJoinError(std::optional<QString> error);
    void _endEditing();
    void _disarmEndSession();
    void _notice(const QString& text);

    RoomPanelServices _services;
    RoomService& _rooms;
    AppState& _state;
    Logger _log{QStringLiteral("_RoomContentState")};
    RoomMemberListModel _members;
    std::vector<Subscription> _subscriptions;
    TimerHandle _endSessionTimer;
    QString _joinCode;
    QString _editName;
    bool _showJoinEntry = false;
    bool _isCreating = false;
    bool _isJoining = false;
    bool _isSavingName = false;
    bool _endSessionArmed = false;
    std::optional<QString> _joinError;
    std::optional<QString> _editingUserId;
    std::optional<bool> _pendingStreamFriendly;
    AliveToken _alive;
};

} // namespace lumro
