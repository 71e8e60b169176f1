// The help dialogs' actions and the microphone dialog as logic: which row is marked, the
// texts of unnamed devices, the note and the error of a listing, a choice stored through the
// app state, taps ignored while one is stored, results that arrive after the dialog closed,
// the community link that opens only when it can, and the side-by-side width.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/app_state.h"
#include "app/platform/event_loop.h"
#include "app/platform/url_launcher.h"
#include "app/services/backend_functions.h"
#include "app/services/microphone_service.h"
#include "app/services/room_service.h"
#include "app/widgets/microphone_select_dialog.h"
#include "app/widgets/welcome_popup.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_preferences.h"

using namespace lumro;

namespace {

InputDevice device(const char* id, const char* label)
{
    return InputDevice{QString::fromLatin1(id), QString::fromLatin1(label)};
}

PreferredMicrophone preferred(const char* id, const char* label)
{
    return PreferredMicrophone{QString::fromLatin1(id), QString::fromLatin1(label)};
}

// A listing the test answers when it likes.
struct HeldListing {
    // One completer for each call of the hook, in call order, so a test answers the nth listing
    // through pending[n] and can answer them out of order.
    std::vector<Completer<std::vector<InputDevice>>> pending;
    std::function<Task<std::vector<InputDevice>>()> hook()
    {
        return [this]() -> Task<std::vector<InputDevice>> {
            Completer<std::vector<InputDevice>> slot;
            // The coroutine awaits its own local completer while the vector keeps a copy of it;
            // completing the copy wakes the coroutine, and a vector that grows on a later call
            // moves nothing that is being awaited.
            pending.push_back(slot);
            co_return co_await slot;
        };
    }
};

class MicrophoneDialogTest : public ::testing::Test {
protected:
    void SetUp() override { cloud.auth.signInAs(CloudUser{"u1", "ann@example.com", {}}); }

    // A dialog over the app state, its devices listed by the app state from `listed`.
    std::unique_ptr<MicrophoneSelectDialogState> dialog(MicrophoneDialogServices services = {})
    {
        if (!services.state) {
            services.state = &state;
        }
        return std::make_unique<MicrophoneSelectDialogState>(std::move(services));
    }

    // The row texts and marks, "System default" first.
    static std::vector<std::pair<QString, bool>> rows(const MicrophoneSelectDialogState& d)
    {
        // The system default is no row of the model, so it goes in first and device r of the model
        // ends up at index r + 1 of the result.
        std::vector<std::pair<QString, bool>> out{{QStringLiteral("System default"), d.systemDefaultSelected()}};
        QAbstractItemModel* model = const_cast<MicrophoneSelectDialogState&>(d).deviceModel();
        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex i = model->index(r, 0);
            out.emplace_back(model->data(i, MicrophoneListModel::TextRole).toString(),
                model->data(i, MicrophoneListModel::SelectedRole).toBool());
        }
        return out;
    }

    // Whatever a member is built from stands above it, down to the app state, whose listing reads
    // the two members before it. A declaration moved below its user would be used before it is
    // built.
    test::TempPreferences preferences;
    test::FakeCloud cloud;
    test::FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    VirtualClock clock;
    RoomService rooms{cloud.auth, cloud.documents, functions, clock};
    test::FakeTaskMessageSender sender;
    std::vector<InputDevice> listed;
    std::optional<QString> listFailure;
    AppState state{sender, rooms, nullptr, clock,
        AppStateDevices{.listMicrophones = [this]() -> Task<std::vector<InputDevice>> {
            if (listFailure) {
                throw Exception(listFailure->toStdString());
            }
            std::vector<InputDevice> copy = listed; // co_return moves from a member
            co_return copy;
        }}};
};

} // namespace

TEST_F(MicrophoneDialogTest, MarksTheChoiceOfTheMomentItOpenedByIdAlone)
{
    struct Case {
        const char* name;
        std::optional<PreferredMicrophone> current;
        std::vector<std::pair<QString, bool>> rows;
    };
    // Two devices share a label, so matching by label would mark both rows or the wrong one. The
    // third has an empty label, and its row text is made from its id: "Microphone c".
    listed = {device("a", "USB Mic"), device("b", "USB Mic"), device("c", "")};
    // Choosing "gone" marks nothing: the system default is marked when there is no choice, and a
    // choice whose device is missing is still a choice.
    const std::vector<Case> cases{
        {"none: the system default", std::nullopt,
            {{"System default", true}, {"USB Mic", false}, {"USB Mic", false}, {"Microphone c", false}}},
        {"the same label, another id", preferred("b", "USB Mic"),
            {{"System default", false}, {"USB Mic", false}, {"USB Mic", true}, {"Microphone c", false}}},
        {"a stale label counts for nothing", preferred("a", "Old name"),
            {{"System default", false}, {"USB Mic", true}, {"USB Mic", false}, {"Microphone c", false}}},
        {"a device no longer listed", preferred("gone", "USB Mic"),
            {{"System default", false}, {"USB Mic", false}, {"USB Mic", false}, {"Microphone c", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.preferredMicrophoneNotifier.set(c.current);
        auto d = dialog();
        d->begin();
        drainEventLoop();
        EXPECT_EQ(rows(*d), c.rows);
        EXPECT_FALSE(d->noDevicesNoteShown());
    }
}

TEST_F(MicrophoneDialogTest, AnEmptyOrFailedListingShowsTheNoteOrTheError)
{
    struct Case {
        const char* name;
        bool pluginFails; // the app state answers an empty list
        bool callFails;   // the listing call itself fails
        bool note;
        QString error;
    };
    const std::vector<Case> cases{
        {"no devices", false, false, true, {}},
        {"the plugin fails", true, false, true, {}},
        {"the call fails", false, true, false, QStringLiteral("Unable to list microphones: Exception: no bus")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // A denied plugin fails inside the app state's own listing, which logs it and gives the
        // dialog an empty list; so the dialog shows the note and no error. In the other cases the
        // failure is reset, as the fixture lives on from case to case.
        listFailure = c.pluginFails ? std::optional<QString>(QStringLiteral("denied")) : std::nullopt;
        MicrophoneDialogServices services;
        if (c.callFails) {
            services.listMicrophones = []() -> Task<std::vector<InputDevice>> {
                throw Exception("no bus");
                // Unreachable, yet it makes the lambda a coroutine: the exception is then kept in
                // the task and raised where it is awaited. Without it the lambda would throw at
                // the call.
                co_return {};
            };
        }
        auto d = dialog(std::move(services));
        d->begin(std::nullopt);
        drainEventLoop();
        EXPECT_FALSE(d->loading());
        EXPECT_TRUE(d->devices().empty());
        EXPECT_EQ(d->noDevicesNoteShown(), c.note);
        EXPECT_EQ(d->error(), c.error);
        EXPECT_TRUE(d->systemDefaultSelected());
        EXPECT_EQ(log.records.filter(QStringLiteral("listMicrophones failed: Exception: denied")).size(),
            c.pluginFails ? 1 : 0);
    }
}

TEST_F(MicrophoneDialogTest, AChoiceIsStoredRestartsNothingIdleTellsTheEngineAndCloses)
{
    struct Case {
        const char* name;
        int row; // -1: "System default"
        std::optional<PreferredMicrophone> stored;
    };
    listed = {device("a", "Desk"), device("c", "")};
    const std::vector<Case> cases{
        {"a named device", 0, preferred("a", "Desk")},
        {"a device without a label stores an empty label", 1, preferred("c", "")},
        {"the system default removes the keys", -1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with another choice in both the preferences and the notifier, so that
        // the stored choice has to change; for the system default, keys that were absent to begin
        // with would prove nothing about their removal.
        test::runTask(MicrophoneService::set(preferred("old", "Old")));
        state.preferredMicrophoneNotifier.set(preferred("old", "Old"));
        sender.sent.clear();
        auto d = dialog();
        QSignalSpy closed(d.get(), &MicrophoneSelectDialogState::closeRequested);
        d->begin();
        drainEventLoop();
        if (c.row < 0) {
            d->selectSystemDefault();
        } else {
            d->selectDevice(c.row);
        }
        drainEventLoop();
        EXPECT_EQ(closed.count(), 1);
        EXPECT_FALSE(d->busy());
        EXPECT_EQ(state.preferredMicrophoneNotifier.value(), c.stored);
        EXPECT_EQ(test::runTask(MicrophoneService::get()), c.stored);
        // The raw keys tell an empty label from a missing one: choosing "c" leaves a label key
        // with an empty text, choosing the system default leaves neither key.
        EXPECT_EQ(preferences.store().containsKey(MicrophoneService::idKey), c.stored.has_value());
        EXPECT_EQ(preferences.store().containsKey(MicrophoneService::labelKey), c.stored.has_value());
        ASSERT_EQ(sender.sent.size(), 1U);
        EXPECT_EQ(sender.sent.front(), Value::parse(R"({"resetMicrophone": true})"));
        EXPECT_FALSE(state.micCapture().isCapturing());
        // The marks stay those of the opening.
        EXPECT_EQ(rows(*d)[1].second, false);
    }
}

TEST_F(MicrophoneDialogTest, WhileAChoiceIsStoredTapsAndRefreshAreIgnored)
{
    listed = {device("a", "Desk"), device("b", "Headset")};
    Completer<void> gate;
    std::vector<std::optional<PreferredMicrophone>> stores;
    MicrophoneDialogServices services;
    // begin() accounts for the one listing; a refresh that got through while busy would make it
    // two.
    int listings = 0;
    services.listMicrophones = [this, &listings]() -> Task<std::vector<InputDevice>> {
        ++listings;
        std::vector<InputDevice> copy = listed;
        co_return copy;
    };
    services.setPreferredMicrophone = [&](std::optional<PreferredMicrophone> m) -> Task<> {
        stores.push_back(m);
        co_await gate;
    };
    auto d = dialog(std::move(services));
    QSignalSpy closed(d.get(), &MicrophoneSelectDialogState::closeRequested);
    d->begin(std::nullopt);
    drainEventLoop();
    d->selectDevice(1);
    drainEventLoop();
    EXPECT_TRUE(d->busy());
    // Both other kinds of tap and a refresh are tried while the store of "Headset" waits. None may
    // leave a trace: still one store, one listing and no close request.
    d->selectDevice(0);
    d->selectSystemDefault();
    d->refresh();
    drainEventLoop();
    EXPECT_EQ(stores.size(), 1U);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(closed.count(), 0);
    gate.complete();
    drainEventLoop();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(d->busy());
    // Counted again after the gate opened, as taps queued up during the store would show
    // themselves at this point.
    ASSERT_EQ(stores.size(), 1U);
    EXPECT_EQ(stores.front(), preferred("b", "Headset"));
}

// The dialog treats a failed store like a finished one, clearing busy and asking to close; the
// exception travels on and ends in the log as an uncaught error.
TEST_F(MicrophoneDialogTest, AFailedStoreClosesAndReachesTheUncaughtErrorHook)
{
    test::LogCapture log;
    MicrophoneDialogServices services;
    services.setPreferredMicrophone = [](std::optional<PreferredMicrophone>) -> Task<> {
        throw Exception("disk full");
        co_return;
    };
    auto d = dialog(std::move(services));
    QSignalSpy closed(d.get(), &MicrophoneSelectDialogState::closeRequested);
    d->begin(std::nullopt);
    drainEventLoop();
    d->selectSystemDefault();
    drainEventLoop();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(d->busy());
    EXPECT_EQ(log.lines.filter(QStringLiteral("Uncaught error: Exception: disk full")).size(), 1);
}

TEST_F(MicrophoneDialogTest, ARefreshKeepsTheOldListAndLateResultsChangeNothing)
{
    // Indices into held.pending in this test: 0 the opening, 1 the first refresh, 2 the refresh
    // cut off by end(), 3 the second opening, 4 the refresh that follows it.
    HeldListing held;
    MicrophoneDialogServices services;
    services.listMicrophones = held.hook();
    auto d = dialog(std::move(services));
    d->begin(std::nullopt);
    drainEventLoop();
    EXPECT_TRUE(d->loading());
    // With no device known yet, the note stays away while the first listing is out; an empty list
    // counts as "no devices" after an answer.
    EXPECT_FALSE(d->noDevicesNoteShown());
    ASSERT_EQ(held.pending.size(), 1U);
    held.pending[0].complete({device("a", "Desk")});
    drainEventLoop();
    d->refresh();
    drainEventLoop();
    ASSERT_EQ(held.pending.size(), 2U);
    // A refresh does not count as loading: the earlier rows stay in place while it runs.
    EXPECT_FALSE(d->loading());
    EXPECT_EQ(d->devices(), std::vector<InputDevice>{device("a", "Desk")}); // until the new one arrives
    held.pending[1].complete({device("a", "Desk"), device("b", "Headset")});
    drainEventLoop();
    EXPECT_EQ(d->devices().size(), 2U);

    // A refresh that ends after the dialog closed, and one that ends after it opened anew.
    d->refresh();
    drainEventLoop();
    d->end();
    // An empty answer is the telling one here: applied after end(), it would bring the two devices
    // down to none.
    held.pending[2].complete({});
    drainEventLoop();
    EXPECT_EQ(d->devices().size(), 2U);
    d->begin(std::nullopt);
    d->refresh();
    drainEventLoop();
    ASSERT_EQ(held.pending.size(), 5U);
    // Answered in reverse, 4 before 3. If the last answer to arrive won, "Older" would replace
    // "Latest"; what counts is the order in which the listings started.
    held.pending[4].complete({device("z", "Latest")});
    held.pending[3].complete({device("y", "Older")}); // started before the latest: dropped
    drainEventLoop();
    EXPECT_EQ(d->devices(), std::vector<InputDevice>{device("z", "Latest")});
}

TEST_F(MicrophoneDialogTest, AChoiceStoredAfterTheDialogClosedRequestsNoClose)
{
    Completer<void> gate;
    MicrophoneDialogServices services;
    services.setPreferredMicrophone = [&gate](std::optional<PreferredMicrophone>) -> Task<> { co_await gate; };
    auto d = dialog(std::move(services));
    QSignalSpy closed(d.get(), &MicrophoneSelectDialogState::closeRequested);
    d->begin(std::nullopt);
    drainEventLoop();
    d->selectSystemDefault();
    drainEventLoop();
    // The store outlasts the dialog: it is still waiting at end() and finishes afterwards, and a
    // store that finishes then must not ask for a close.
    d->end();
    gate.complete();
    drainEventLoop();
    EXPECT_EQ(closed.count(), 0);
    // Opening again starts afresh.
    d->begin(std::nullopt);
    // Checked without draining first, so begin() itself has to leave the dialog free for a choice.
    EXPECT_FALSE(d->busy());
}

namespace {

class RecordingLauncher final : public UrlLauncher {
public:
    // One flag answers both questions, whether a link can be opened and whether opening it worked;
    // false therefore makes launch() fail even when canLaunch() was not asked.
    bool opens = true;
    QStringList asked;
    QStringList launched;
    Task<bool> canLaunch(QString url) override
    {
        asked << url;
        co_return opens;
    }
    Task<bool> launch(QString url) override
    {
        launched << url;
        co_return opens;
    }
};

struct InstalledLauncher {
    RecordingLauncher launcher;
    InstalledLauncher() { urls::installLauncher(&launcher); }
    // The destructor body runs before the launcher member is destroyed, so the installed pointer
    // is withdrawn while it still points to a live object, also when a test leaves early.
    ~InstalledLauncher() { urls::installLauncher(nullptr); }
};

} // namespace

TEST(WelcomePopup, TheSectionsStandSideBySideFrom600)
{
    // The limit belongs to the side-by-side case: 600.0 is already wide enough, and 599.5 shows
    // that the width is not rounded up first.
    for (const auto& [width, side] : {std::pair{0.0, false}, {599.5, false}, {600.0, true}, {1200.0, true}}) {
        EXPECT_EQ(WelcomePopupModel::sectionsSideBySide(width), side) << width;
    }
}

TEST(WelcomePopup, TheCommunityOpensOnlyWhenTheOpenerCanAndTheVideosAtOnce)
{
    // With opens false the two links part ways: the community link asks first, gets no, and stops
    // quietly, while the video link launches without asking and its false result surfaces as one
    // uncaught error.
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens);
        test::LogCapture log;
        InstalledLauncher installed;
        installed.launcher.opens = opens;
        WelcomePopupModel popup;
        popup.setCommunityInviteUrl(QStringLiteral("https://chat.example/invite/abc"));
        popup.joinCommunity();
        drainEventLoop();
        EXPECT_EQ(installed.launcher.asked, QStringList{QStringLiteral("https://chat.example/invite/abc")});
        EXPECT_EQ(installed.launcher.launched,
            opens ? QStringList{QStringLiteral("https://chat.example/invite/abc")} : QStringList{});
        EXPECT_TRUE(log.lines.filter(QStringLiteral("Uncaught error")).isEmpty());

        installed.launcher.asked.clear();
        installed.launcher.launched.clear();
        WelcomePopupModel::watchVideo();
        drainEventLoop();
        EXPECT_TRUE(installed.launcher.asked.isEmpty());
        EXPECT_EQ(installed.launcher.launched.size(), 1);
        EXPECT_EQ(log.lines.filter(QStringLiteral("Uncaught error: Could not launch URL: ")).size(), opens ? 0 : 1);
    }
}
