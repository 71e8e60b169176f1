// The host shell's window algorithms on a recording window system and engine.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/host_utils.h"
#include "host/main_window.h"
#include "tests/host/fake_window_system.h"

using namespace lumro;
using namespace lumro::host;
using lumro::test::FakeEngineLibrary;
using lumro::test::FakeWindowSystem;
using lumro::test::Log;

namespace {

// Compares whole entries, so a prefix such as "createWindow" does not match an entry that goes on
// with a title and a size.
bool contains(const Log& log, const std::string& entry)
{
    return std::find(log.begin(), log.end(), entry) != log.end();
}

std::ptrdiff_t countOf(const Log& log, const std::string& entry)
{
    return std::count(log.begin(), log.end(), entry);
}

// True when the entries appear in this order (others may lie between).
bool inOrder(const Log& log, const std::vector<std::string>& entries)
{
    // The search goes through the log once, and each entry is looked for from just behind the
    // previous match.
    auto it = log.begin();
    for (const auto& e : entries) {
        it = std::find(it, log.end(), e);
        if (it == log.end()) {
            return false;
        }
        // Stepping past the match means a repeated entry needs two occurrences: {"a", "a"} is not
        // found in the log a, b.
        ++it;
    }
    return true;
}

void recordPlugin(Log& log, const char* name)
{
    log.push_back(std::string("register ") + name);
}

// A plugin's registration function receives just a registrar, so the log it writes to has to be
// reached through a global.
Log* gPluginLog = nullptr;
// Each N makes a separate function with its own address, so two table slots can be told apart:
// registerPlugin<2> logs "register plugin2".
template <int N>
void registerPlugin(LumroPluginRegistrarRef)
{
    recordPlugin(*gPluginLog, ("plugin" + std::to_string(N)).c_str());
}

struct HostShellTest : ::testing::Test {
    // Must stay the first member: the two fakes are built from it, and since members are destroyed
    // in reverse order it also outlives them.
    Log log;
    FakeWindowSystem system{log};
    FakeEngineLibrary engineLibrary{log};
    std::vector<PluginSlot> noPlugins;

    // Each test gets a new fixture and so a new log, which makes it necessary to set the pointer
    // again here.
    HostShellTest() { gPluginLog = &log; }

    // The user closes the window while the loop runs.
    void closeDuringLoop()
    {
        // lastWindow is read when the loop runs, not when the lambda is stored, because RunHost
        // has not made the window at that point.
        system.duringLoop = [this] { system.send(system.lastWindow, message::kClose); };
    }
};

} // namespace

TEST_F(HostShellTest, WindowIsScaledByTheNearestMonitorsDpi)
{
    // Position and size are both multiplied by dpi / 96 and cut to whole pixels: at 120 the 10
    // becomes 12.5 and then 12, and 1280x720 becomes 1600x900. At 144 the factor is 1.5, giving 15
    // and 1920x1080.
    const struct {
        unsigned dpi;
        const char* created;
    } cases[] = {
        {96, "createWindow lumro 10,10 1280x720"},
        {120, "createWindow lumro 12,12 1600x900"},
        {144, "createWindow lumro 15,15 1920x1080"},
    };
    for (const auto& c : cases) {
        log.clear();
        engineLibrary.dpi = c.dpi;
        {
            // The inner scope destroys the window before the log is checked, so its teardown
            // entries belong to this case and not to the next one.
            MainWindow window(system, engineLibrary, engine::Project::fromFolder("data"), noPlugins);
            ASSERT_TRUE(window.OpenWindow("lumro", Point{10, 10}, Size{1280, 720}));
        }
        // The monitor is looked up with the unscaled point, and before the window is created,
        // since the scaled rectangle depends on its DPI.
        EXPECT_TRUE(inOrder(log, {"monitorFromPoint 10,10", c.created})) << c.dpi;
    }
}

TEST_F(HostShellTest, DarkTitleBarFollowsTheThemeSettingAndItsChanges)
{
    // The setting says whether apps use the light theme, so 0 turns the dark bar on and 1 turns it
    // off. A missing setting must produce neither call.
    const struct {
        std::optional<std::uint32_t> value;
        const char* expected; // nullptr: the window is left alone
    } cases[] = {{0u, "darkMode on"}, {1u, "darkMode off"}, {std::nullopt, nullptr}};
    for (const auto& c : cases) {
        log.clear();
        system.appsUseLightTheme = c.value;
        MainWindow window(system, engineLibrary, engine::Project::fromFolder("data"), noPlugins);
        ASSERT_TRUE(window.OpenWindow("lumro", Point{10, 10}, Size{1280, 720}));
        if (c.expected) {
            EXPECT_TRUE(contains(log, c.expected));
        } else {
            EXPECT_FALSE(contains(log, "darkMode on") || contains(log, "darkMode off"));
        }
    }
    log.clear();
    system.appsUseLightTheme = 1;
    MainWindow window(system, engineLibrary, engine::Project::fromFolder("data"), noPlugins);
    ASSERT_TRUE(window.OpenWindow("lumro", Point{10, 10}, Size{1280, 720}));
    system.appsUseLightTheme = 0; // the user switches to dark while the program runs
    // Changing the setting writes nothing to the log by itself; this message is what makes the
    // window read it again and apply it.
    system.send(window.window(), message::kDwmColorizationColorChanged);
    EXPECT_EQ(log.back(), "darkMode on");
}

TEST_F(HostShellTest, ClassIsRegisteredOnceAndUnregisteredWithTheLastWindow)
{
    // Held by pointer so that each window can be destroyed at a chosen moment while the other one
    // still lives.
    auto first = std::make_unique<MainWindow>(system, engineLibrary, engine::Project::fromFolder("data"), noPlugins);
    auto second = std::make_unique<MainWindow>(system, engineLibrary, engine::Project::fromFolder("data"), noPlugins);
    ASSERT_TRUE(first->OpenWindow("lumro", Point{10, 10}, Size{1280, 720}));
    ASSERT_TRUE(second->OpenWindow("lumro", Point{10, 10}, Size{1280, 720}));
    EXPECT_EQ(activeWindowCount(), 2);
    // The second window has to reuse the class that the first one registered.
    EXPECT_EQ(countOf(log, "registerClass icon 101"), 1);
    first.reset();
    // The second window still uses the class here, so it must remain registered until that one
    // goes too.
    EXPECT_EQ(countOf(log, "unregisterClass"), 0);
    second.reset();
    EXPECT_EQ(activeWindowCount(), 0);
    EXPECT_EQ(countOf(log, "unregisterClass"), 1);
    EXPECT_FALSE(WindowClassRegistration::instance().isRegistered());
}

TEST_F(HostShellTest, ClosingTheWindowTearsDownInOrderAndExitsZero)
{
    closeDuringLoop();
    EXPECT_EQ(RunHost(system, engineLibrary, noPlugins), 0);
    // The controller has to go before the quit is posted, COM is released after the loop has
    // ended, and the class goes last. The view is created at the client size, 1264x681, not at the
    // window's 1280x720.
    EXPECT_TRUE(inOrder(log,
        {"comInit", "createWindow lumro 10,10 1280x720", "enableNonClientDpiScaling",
            "createViewController 1264x681 data/app.so", "setParent 555", "setNextFrameCallback", "forceRedraw",
            "runMessageLoop", "destroyWindow", "controller destroyed", "postQuit 0", "loop ended by quit", "comUninit",
            "unregisterClass"}));
    // inOrder accepts extra entries in between, so a second destruction has to be ruled out by
    // counting.
    EXPECT_EQ(countOf(log, "controller destroyed"), 1);
    EXPECT_EQ(activeWindowCount(), 0);
}

TEST_F(HostShellTest, FailureToMakeWindowEngineOrViewExitsOneWithoutUninitialisingCom)
{
    // Each row breaks one step of start-up. No close is scheduled, because the message loop must
    // not be reached in these cases.
    const struct {
        const char* what;
        bool createFails;
        FakeEngineLibrary::Failure failure;
    } cases[] = {
        {"window", true, FakeEngineLibrary::Failure::none},
        {"view controller", false, FakeEngineLibrary::Failure::controller},
        {"engine", false, FakeEngineLibrary::Failure::engine},
        {"view", false, FakeEngineLibrary::Failure::view},
    };
    for (const auto& c : cases) {
        // The fixture's fakes are shared by the rows, so the log and both failure switches are set
        // anew for each one.
        log.clear();
        system.createFails = c.createFails;
        engineLibrary.failure = c.failure;
        EXPECT_EQ(RunHost(system, engineLibrary, noPlugins), 1) << c.what;
        EXPECT_TRUE(contains(log, "comInit")) << c.what;
        EXPECT_FALSE(contains(log, "comUninit")) << c.what;
        EXPECT_FALSE(contains(log, "runMessageLoop")) << c.what;
        EXPECT_FALSE(contains(log, "showMaximized")) << c.what;
        EXPECT_EQ(log.back(), "unregisterClass") << c.what; // the window object went on the way out
        EXPECT_EQ(activeWindowCount(), 0) << c.what;
    }
}

TEST_F(HostShellTest, ArgumentsReachTheEngineWithoutTheProgramAndInvalidOnesBecomeEmpty)
{
    // One bad code unit empties the whole argument: the valid "x" before it is dropped as well.
    // The argument keeps its place, so "b" is still the second one.
    const std::u16string invalid = std::u16string(u"x") + char16_t(0xD800); // a lone high surrogate
    const struct {
        // The third row mixes a two-byte and a four-byte character: U+00E9 becomes C3 A9, and
        // U+1F3B2, a surrogate pair in UTF-16, becomes F0 9F 8E B2. With no command line at all
        // the host still runs, with an empty list.
        std::optional<std::vector<std::u16string>> commandLine;
        std::vector<std::string> expected;
    } cases[] = {
        {std::vector<std::u16string>{u"lumro.exe", u"a", u"b"}, {"a", "b"}},
        {std::vector<std::u16string>{u"lumro.exe", invalid, u"b"}, {"", "b"}},
        {std::vector<std::u16string>{u"lumro.exe", u"\u00e9\U0001F3B2"}, {"\xC3\xA9\xF0\x9F\x8E\xB2"}},
        {std::nullopt, {}},
    };
    for (const auto& c : cases) {
        system.commandLine = c.commandLine;
        closeDuringLoop();
        EXPECT_EQ(RunHost(system, engineLibrary, noPlugins), 0);
        EXPECT_EQ(engineLibrary.lastArguments, c.expected);
    }
    EXPECT_EQ(WideToUtf8(nullptr), "");
    EXPECT_EQ(WideToUtf8(u""), "");
    // The zero ends the text, as WideToUtf8 is given a bare pointer without a length.
    const char16_t loneLow[] = {0xDC00, 0};
    EXPECT_EQ(WideToUtf8(loneLow), "");
}

TEST_F(HostShellTest, DebugConsoleOpensOnlyWithoutParentConsoleUnderADebugger)
{
    // A parent console wins even under a debugger. When reopening a stream fails, the descriptor
    // is instead duplicated from stdout, right after the failed attempt and before the next stream
    // is tried.
    const struct {
        bool parent;
        bool debugger;
        bool reopenWorks;
        std::vector<std::string> expected; // empty: no console of our own
    } cases[] = {
        {true, true, true, {}},
        {false, false, true, {}},
        {false, true, true,
            {"allocateConsole", "reopen 1 CONOUT$ w", "reopen 2 CONOUT$ w", "resyncProgramStreams",
                "engine resyncOutputStreams"}},
        {false, true, false,
            {"allocateConsole", "reopen 1 CONOUT$ w", "dup stdout onto 1", "reopen 2 CONOUT$ w", "dup stdout onto 2",
                "resyncProgramStreams", "engine resyncOutputStreams"}},
    };
    for (const auto& c : cases) {
        log.clear();
        system.parentConsole = c.parent;
        system.debugger = c.debugger;
        system.reopenWorks = c.reopenWorks;
        closeDuringLoop();
        ASSERT_EQ(RunHost(system, engineLibrary, noPlugins), 0);
        if (c.expected.empty()) {
            EXPECT_FALSE(contains(log, "allocateConsole"));
        } else {
            EXPECT_TRUE(inOrder(log, c.expected));
            // The last console step must come before COM is initialised, which places the whole
            // console setup ahead of the rest of start-up.
            EXPECT_TRUE(inOrder(log, {c.expected.back(), "comInit"}));
        }
    }
}

TEST_F(HostShellTest, NinePluginsInTheirFixedOrderWithTheCloudSlotsInPlace)
{
    const auto plugins = appPlugins();
    // Stops the test on a wrong size, because the fixed indices below reach up to 8.
    ASSERT_EQ(plugins.size(), 9u);
    const char* roles[] = {"audio playback", "cloud document database", "authentication", "cloud core", "cloud storage",
        "permission handling", "audio recording", "URL launching", "zstd decompression"};
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        EXPECT_STREQ(plugins[i].role, roles[i]);
    }
    EXPECT_STREQ(plugins[0].registrarName, "AudioPlayerPlugin");
    EXPECT_STREQ(plugins[5].registrarName, "PermissionPlugin");
    EXPECT_STREQ(plugins[6].registrarName, "AudioRecorderPlugin");
    EXPECT_STREQ(plugins[7].registrarName, "UrlLauncherPlugin");
    EXPECT_STREQ(plugins[8].registrarName, "ZstdPlugin");

    // Registration walks the slots in order, each with the engine's registrar for its name.
    const PluginSlot table[] = {{"one", "P1", registerPlugin<1>}, {"empty", nullptr, nullptr},
        {"two", "P2", registerPlugin<2>}};
    closeDuringLoop();
    // The middle slot has neither a name nor a function; registration must pass over it and still
    // reach plugin2. Both registrations fall between creating the view controller and placing the
    // view in the window.
    ASSERT_EQ(RunHost(system, engineLibrary, table), 0);
    EXPECT_TRUE(inOrder(log,
        {"createViewController 1264x681 data/app.so", "registrar P1", "register plugin1", "registrar P2", "register plugin2",
            "setParent 555"}));
    // Both entries were found above, so a sum of 2 means that each function ran exactly once.
    EXPECT_EQ(countOf(log, "register plugin1") + countOf(log, "register plugin2"), 2);
}

TEST_F(HostShellTest, FirstFrameShowsTheWindowMaximizedOnce)
{
    MainWindow window(system, engineLibrary, engine::Project::fromFolder("data"), noPlugins);
    ASSERT_TRUE(window.OpenWindow("lumro", Point{10, 10}, Size{1280, 720}));
    EXPECT_FALSE(contains(log, "showMaximized")); // hidden until the first frame
    engineLibrary.engine->presentFrame();
    // The second frame must not show the window again, which would undo a size the user chose in
    // the meantime.
    engineLibrary.engine->presentFrame();
    EXPECT_EQ(countOf(log, "showMaximized"), 1);
}

TEST_F(HostShellTest, MessagesResizeFocusAndReloadFonts)
{
    MainWindow window(system, engineLibrary, engine::Project::fromFolder("data"), noPlugins);
    ASSERT_TRUE(window.OpenWindow("lumro", Point{10, 10}, Size{1280, 720}));
    // Set after the window is open, so the size expected for kSize has to come from a fresh query
    // of the client area and not from the one made at creation.
    system.client = Rect{0, 0, 1920, 1009};
    // Given as edges, while the log shows a size: 805 - 5 = 800 and 606 - 6 = 600. The message
    // carries its address, so it has to live until send returns.
    const Rect suggested{5, 6, 805, 606};
    const struct {
        std::uint32_t message;
        std::intptr_t lparam;
        const char* expected;
    } cases[] = {
        {message::kSize, 0, "move 555 0,0 1920x1009 repaint"},
        {message::kActivate, 0, "focus 555"},
        {message::kDpiChanged, reinterpret_cast<std::intptr_t>(&suggested), "setWindowRect 5,6 800x600"},
        {message::kFontChange, 0, "reloadSystemFonts"},
    };
    for (const auto& c : cases) {
        log.clear();
        // A result of 0 tells the system that the window handled the message itself.
        EXPECT_EQ(system.send(window.window(), c.message, 0, c.lparam), 0);
        EXPECT_TRUE(contains(log, c.expected)) << c.expected;
    }
}
