// Players' room services against the real lumro-backend: each on its own app with the real
// cloud plugins and its own account, and the app's HTTP client.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <QTemporaryDir>

#include "app/app_state.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/room_player.h"
#include "tests/support/shared_backend_suite.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// Gives -1 while the player has no room state, so a wait condition can call it before the first
// state arrives without dereferencing null; the tests compare it only with 1, 2, 3 and 5.
int mood(const RoomPlayer& p)
{
    return p.state() ? p.state()->mood : -1;
}

class Rooms : public SharedBackendSuite {
protected:
    std::unique_ptr<RoomPlayer> player(const char* name)
    {
        return std::make_unique<RoomPlayer>(_server->base(), functions,
            QStringLiteral("%1%2@example.com").arg(QLatin1String(name)).arg(++_accounts));
    }
    // The host opens a room and the guest joins it; both see both members.
    void openRoom(RoomPlayer& host, RoomPlayer& guest)
    {
        // Tests rely on these starting values: mood 1 and location 18 are what the guest must read
        // back, and isPaused false lets a later pause show as a change.
        const Value info = Value::parse(R"({"mood": 1, "location": 18, "playlist": ["Jig"], "isPaused": false})");
        const Value made = runTask(host.rooms.createRoom(info, false));
        const QString code = QString::fromStdString(made["code"].get<std::string>());
        runTask(guest.rooms.joinRoom(code));
        // Joining returns before both sides' listeners have necessarily caught up, so this waits
        // for two members and a state on each. Callers dereference state() straight afterwards and
        // depend on it.
        ASSERT_TRUE(waitUntil([&] {
            return host.rooms.membersNotifier.value().size() == 2 && guest.rooms.membersNotifier.value().size() == 2
                && host.rooms.roomStateNotifier.value() && guest.rooms.roomStateNotifier.value();
        }));
    }

    // Must stay above functions: members are initialised in declaration order, and functions is
    // built from this client and the address of the already running server.
    QtHttpClient http;
    BackendFunctions functions{_server->base(), http};
};

} // namespace

TEST_F(Rooms, HostAndGuestShareStateAndControlIsGranted)
{
    auto host = player("host");
    auto guest = player("guest");
    openRoom(*host, *guest);
    EXPECT_TRUE(host->rooms.isHostNotifier.value());
    EXPECT_FALSE(guest->rooms.isHostNotifier.value());
    EXPECT_EQ(guest->rooms.createdByNotifier.value(), host->uid());
    EXPECT_EQ(guest->rooms.roomCodeNotifier.value(), host->rooms.roomCodeNotifier.value());
    // No wait is needed for these reads, since openRoom returns only once the guest holds a state.
    EXPECT_EQ(mood(*guest), 1);
    EXPECT_EQ(guest->state()->location, 18);
    EXPECT_EQ(guest->rooms.getMemberColorValue(host->uid()), 0xFFE53935);

    ASSERT_TRUE(host->write(Value{{"mood", 3}}));
    EXPECT_TRUE(waitUntil([&] { return mood(*guest) == 3; }));

    EXPECT_FALSE(guest->write(Value{{"mood", 5}})) << "no control yet";
    EXPECT_TRUE(guest->write(Value{{"sceneName", "Tavern Brawl"}})) << "the scene is everyone's";
    // The grant reaches the guest through its own listener, so the guest's notifier has to turn
    // true before the mood write is tried again. The same write of 5 was refused above, which
    // leaves the grant as the difference.
    runTask(host->rooms.grantCollaborativeControl(guest->uid()));
    ASSERT_TRUE(waitUntil([&] { return guest->rooms.collaborativeControlNotifier.value(); }));
    EXPECT_TRUE(guest->write(Value{{"mood", 5}}));
    // One wait covers both guest writes: the scene name sent without control and the mood sent
    // with it.
    EXPECT_TRUE(waitUntil([&] { return mood(*host) == 5 && host->state()->sceneName == "Tavern Brawl"; }));

    EXPECT_TRUE(runTask(guest->rooms.updateOwnRoomDisplayName(QStringLiteral("Bo the Bard"))));
    EXPECT_TRUE(waitUntil([&] {
        const RoomMember* m = host->rooms.membersNotifier.value().find(guest->uid());
        return m && m->displayName == QLatin1String("Bo the Bard");
    }));
}

TEST_F(Rooms, TranscriptsArriveInOrderAndTheLastTwentyAreKept)
{
    auto host = player("host");
    auto guest = player("guest");
    openRoom(*host, *guest);
    for (int i = 0; i < 23; ++i) {
        // Odd lines come from the host and even ones from the guest, so the oldest kept line, 3,
        // is the host's and the newest, 22, the guest's. The userId checks at the end rest on
        // this.
        RoomPlayer& speaker = i % 2 ? *host : *guest;
        // Each line is awaited before the next is sent, which fixes the order across the two
        // speakers. The "[music]" part is expected to be gone from what listeners receive.
        runTask(speaker.rooms.addRoomTranscript(QStringLiteral("line %1 [music]").arg(i)));
    }
    runTask(guest->rooms.addRoomTranscript(QStringLiteral("(laughs)"))); // not posted
    // Each player's listener gets the last line in its own time.
    ASSERT_TRUE(waitUntil([&] {
        return std::ranges::all_of(std::array{host.get(), guest.get()}, [](RoomPlayer* p) {
            const auto& lines = p->rooms.transcriptsNotifier.value();
            return lines.size() == 20 && lines.back().transcript == QLatin1String("line 22");
        });
    }));
    const auto lines = guest->rooms.transcriptsNotifier.value();
    ASSERT_EQ(lines.size(), 20u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].transcript, QStringLiteral("line %1").arg(i + 3));
    }
    EXPECT_EQ(lines.back().userId, guest->uid());
    EXPECT_EQ(lines[0].userId, host->uid());
}

TEST_F(Rooms, AKickShowsBootedAndTheEndRemovesEveryone)
{
    auto host = player("host");
    auto guest = player("guest");
    auto third = player("third");
    openRoom(*host, *guest);
    runTask(third->rooms.joinRoom(*host->rooms.roomCodeNotifier.value()));

    runTask(host->rooms.kickPlayer(guest->uid()));
    ASSERT_TRUE(waitUntil([&] { return guest->rooms.bootedNotifier.value(); }));
    EXPECT_FALSE(guest->rooms.isInRoomNotifier.value());
    EXPECT_FALSE(guest->rooms.roomId());
    // The code still belongs to an open room here, as the host ends the session only below; the
    // refusal is therefore about the kicked player and not a closed room.
    EXPECT_THROW(runTask(guest->rooms.joinRoom(*host->rooms.roomCodeNotifier.value())), Exception) << "no quiet return";

    runTask(host->rooms.endSession());
    EXPECT_FALSE(host->rooms.isInRoomNotifier.value());
    ASSERT_TRUE(waitUntil([&] { return third->rooms.sessionEndedNotifier.value(); }));
    EXPECT_FALSE(third->rooms.isInRoomNotifier.value());
    // The ended notice is for members who were still in the room; the host who ended it just
    // leaves.
    EXPECT_FALSE(host->rooms.sessionEndedNotifier.value());
}

TEST_F(Rooms, TheHostsTransportAndMoodReachTheRoomAGuestsWithoutControlDoNot)
{
    auto host = player("host");
    auto guest = player("guest");
    openRoom(*host, *guest);
    // Has to exist before the guest's refused actions, and at Info level, because the refusals are
    // logged as INFO and are looked up at the end.
    LogCapture log{LogLevel::Info};
    FakeTaskMessageSender engine;
    // A fixed position of 5000 ms stands in for a real player, so the pause below must publish
    // exactly 5000 as playbackPosition.
    const AppStateDevices devices{.musicPosition = []() -> Task<std::optional<Millis>> { co_return Millis(5000); }};
    // Both app states share one engine fake, so a single check that nothing was sent covers host
    // and guest.
    AppState hostState{engine, host->rooms, nullptr, Clock::system(), devices};
    AppState guestState{engine, guest->rooms, nullptr, Clock::system(), devices};

    runTask(hostState.pauseMusic());
    ASSERT_TRUE(waitUntil([&] { return guest->state()->isPaused && guest->state()->playbackPosition == 5000; }));
    // setMood hands back nothing to await, so its effect is seen only by waiting for the guest's
    // state.
    hostState.setMood(GameMood::Fighting);
    ASSERT_TRUE(waitUntil([&] { return mood(*guest) == 2; }));
    EXPECT_EQ(guest->state()->currentSongIndex, 0);
    EXPECT_FALSE(guest->state()->isPaused) << "a mood push starts the new playlist";
    // Pausing again gives the guest's resume something to change: had it got through, isPaused
    // would turn false on the host.
    runTask(hostState.pauseMusic());
    ASSERT_TRUE(waitUntil([&] { return guest->state()->isPaused; }));

    runTask(guestState.resumeMusic());
    runTask(guestState.nextSong());
    guestState.setMood(GameMood::Ominous);
    // Sent after the three refused actions, this allowed change serves as the marker: once the
    // host sees "Den", the pause and mood can be checked without an arbitrary delay.
    guestState.setScene(Scene(QStringLiteral("Den")), -1); // the scene is everyone's
    ASSERT_TRUE(waitUntil([&] { return host->state()->sceneName == QStringLiteral("Den"); }));
    EXPECT_TRUE(host->state()->isPaused);
    EXPECT_EQ(mood(*host), 2);
    for (const char* line : {"AppState INFO resume ignored in room (no collaborative control)",
             "AppState INFO skip ignored in room (no collaborative control)",
             "AppState INFO setMood ignored in room (no collaborative control)"}) {
        EXPECT_TRUE(log.hasRecord(QString::fromLatin1(line))) << line;
    }
    // Casual is neither the Ominous the guest asked for nor the room's Fighting, so this also
    // shows that the room's mood is not copied into this notifier.
    EXPECT_EQ(guestState.moodNotifier.value(), GameMood::Casual) << "refused: nothing changes locally";
    EXPECT_TRUE(engine.sent.empty()) << "room actions never go to the engine";
}
