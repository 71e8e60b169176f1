// Two players' room panels against the real lumro-backend: the host creates, the guest joins
// by the typed code, the host grants control and kicks, the guest renames, and the host ends
// the session with two taps; a wrong code shows the backend's own message.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/widgets/room_drawer.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/room_player.h"
#include "tests/support/shared_backend_suite.h"
#include "tests/support/wait_until.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// A player with the panel on its own room service and app state; the engine's stand-in
// answers the playback information asked for before creating.
struct PanelPlayer {
    PanelPlayer(const QString& base, BackendFunctions& functions, const QString& email)
        : player(base, functions, email), state(sender, player.rooms)
    {
        // The answer is posted to the event loop instead of handled inside send(), so it reaches
        // the app state only after send() has returned, as a reply from a separate engine would.
        sender.onSend = [this](const Value& message) {
            if (message.contains("getPlaybackInfoForRoomCreate")) {
                postToEventLoop([this] {
                    state.handleTaskData(Value::parse(R"({"getPlaybackInfoForRoomCreate": {"mood": 2, "playlist": []}})"));
                });
            }
        };
        QObject::connect(&panel, &RoomContentState::notice, [this](const QString& text) { notices << text; });
    }
    [[nodiscard]] QStringList names()
    {
        QStringList out;
        for (const RoomMemberRow& row : panel.members()->rows()) {
            out << row.name;
        }
        return out;
    }

    // Members are built in declaration order: state takes sender and player.rooms, and panel takes
    // pointers to the rooms, the state and the auth, so those must stay above it.
    RoomPlayer player;
    FakeTaskMessageSender sender;
    AppState state;
    RoomContentState panel{
        RoomPanelServices{&player.rooms, &state, &player.app.cloud->auth, nullptr, [](const QString&) {}}};
    QStringList notices;
};

class RoomPanels : public SharedBackendSuite {
protected:
    std::unique_ptr<PanelPlayer> player(const char* name)
    {
        return std::make_unique<PanelPlayer>(_server->base(), functions,
            QStringLiteral("%1%2@example.com").arg(QLatin1String(name)).arg(++_accounts));
    }

    // Declared before functions, which is constructed with it.
    QtHttpClient http;
    BackendFunctions functions{_server->base(), http};
};

} // namespace

TEST_F(RoomPanels, AHostAndAGuestRunTheRoomFromTheirPanels)
{
    auto host = player("host");
    auto guest = player("guest");
    host->panel.createRoom();
    ASSERT_TRUE(waitUntil([&] { return host->panel.inRoom() && !host->panel.creating(); }));
    EXPECT_TRUE(host->panel.isHost());
    // A panel's own notice comes with its call's answer, which may follow what the listeners show.
    EXPECT_TRUE(waitUntil([&] { return host->notices == QStringList{"Room created!"}; }))
        << host->notices.join(u'|').toStdString();
    const QString code = host->panel.codeShown();
    ASSERT_EQ(code.size(), 4);

    guest->panel.showInlineJoinRoomEntry();
    // Lower case on purpose: joining has to work however the player types the letters of the code.
    guest->panel.setJoinCode(code.toLower());
    guest->panel.submitJoin();
    // Waiting for both rows matters beyond the count, because rows()[0] and rows()[1] are read
    // below.
    ASSERT_TRUE(waitUntil([&] { return guest->panel.inRoom() && guest->panel.members()->rowCount() == 2; }));
    EXPECT_FALSE(guest->panel.isHost());
    EXPECT_TRUE(waitUntil([&] { return guest->notices == QStringList{"Joined room!"}; }))
        << guest->notices.join(u'|').toStdString();
    // The host learns of the guest over its own listener connection, so the guest's list being
    // complete says nothing about the host's yet.
    ASSERT_TRUE(waitUntil([&] { return host->panel.members()->rowCount() == 2; }));
    EXPECT_TRUE(guest->panel.members()->rows()[0].host); // the creator first
    EXPECT_TRUE(guest->panel.members()->rows()[1].own);

    const QString guestId = guest->player.uid();
    host->panel.memberAction(guestId, QStringLiteral("collaborative"));
    // Checked on the guest's panel, so the grant must have travelled through the backend and not
    // just changed the host's own view.
    ASSERT_TRUE(waitUntil([&] { return guest->panel.collaborativeControl(); }));
    EXPECT_TRUE(waitUntil([&] { return host->notices.contains(QStringLiteral("Collaborative control granted")); }));

    guest->panel.startEditingDisplayName();
    guest->panel.setEditName(QStringLiteral("Bo the Bard"));
    guest->panel.saveDisplayName();
    ASSERT_TRUE(waitUntil([&] { return host->names().contains(QStringLiteral("Bo the Bard")); }));
    EXPECT_TRUE(waitUntil([&] { return guest->panel.editingUserId().isEmpty(); })) << "editing ends once saved";

    host->panel.confirmKick(guestId);
    // Both sides are awaited together because each hears of the kick separately, in either order.
    ASSERT_TRUE(waitUntil([&] { return !guest->panel.inRoom() && host->panel.members()->rowCount() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return guest->player.rooms.bootedNotifier.value(); }));

    // The first press only arms the button. No event loop turn runs before the second press, so
    // nothing posted or timed can disarm it in between.
    host->panel.endSessionPressed();
    EXPECT_TRUE(host->panel.endSessionArmed());
    host->panel.endSessionPressed();
    ASSERT_TRUE(waitUntil([&] { return !host->panel.inRoom() && host->notices.contains(QStringLiteral("Session ended")); }));
    EXPECT_FALSE(host->panel.endSessionArmed());
}

TEST_F(RoomPanels, AWrongCodeShowsTheBackendsMessage)
{
    auto guest = player("lost");
    guest->panel.showInlineJoinRoomEntry();
    guest->panel.setJoinCode(QStringLiteral("ZZZZ"));
    guest->panel.submitJoin();
    // A failed join brings no room state to wait for, so the end of the call is the signal. This
    // relies on submitJoin() setting joining() before it returns; otherwise the wait would pass at
    // once.
    ASSERT_TRUE(waitUntil([&] { return !guest->panel.joining(); }));
    EXPECT_FALSE(guest->panel.inRoom());
    // Fatal when empty, since an empty text would pass the prefix check below without proving
    // anything.
    ASSERT_FALSE(guest->panel.joinError().isEmpty());
    EXPECT_FALSE(guest->panel.joinError().startsWith(QLatin1String("Exception: ")));
    // Comparing the whole list also proves that the failure is announced exactly once.
    EXPECT_EQ(guest->notices, QStringList{QStringLiteral("Failed to join room: ") + guest->panel.joinError()});
}
