// Time from a host's action to the guest's engine playing the new song, with host and guest
// each a program in a process of its own (lumro-room-program) against lumro-backend on
// loopback: the host's room write, the backend's commit and listener delivery, the guest's
// room-state application, its engine's playlist snapshot and the start of the song on its
// (in-memory) music player. The host's action is a mood picked by hand, alternating between
// two moods whose playlists share no song. Also timed: the step to the snapshot the guest's
// room-state application hands its engine. The difference includes the music channel's
// fade-out of the old song (1 s) before the new one starts.
// Usage: room_program_timing [actions] (default 100). Prints the median and the 99th percentile.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "tests/support/backend_process.h"
#include "tests/support/room_program_driver.h"

using namespace lumro;
using namespace lumro::test;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int actions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;

    QTemporaryDir dir;
    BackendProcess server(dir.filePath("data"));
    if (!server.start()) {
        std::fprintf(stderr, "lumro-backend did not start:\n%s\n", server.log().constData());
        return 1;
    }
    const auto ready = [](const Value& e) { return e.contains("ready"); };
    RoomProgramProcess host(QStringLiteral(LUMRO_ROOM_PROGRAM), server.base(), QStringLiteral("host@example.com"),
        dir.filePath(QStringLiteral("host")));
    RoomProgramProcess guest(QStringLiteral(LUMRO_ROOM_PROGRAM), server.base(), QStringLiteral("guest@example.com"),
        dir.filePath(QStringLiteral("guest")));
    if (!host.waitFor(ready, 0, 60000) || !guest.waitFor(ready, 0, 60000)) {
        std::fprintf(stderr, "a program did not start:\n%s\n%s\n", host.log().c_str(), guest.log().c_str());
        return 1;
    }
    const auto made = host.call(Value::object({{"create", true}}));
    if (!made || !made->contains("code")) {
        std::fprintf(stderr, "no room: %s\n", made ? made->dump().c_str() : "no reply");
        return 1;
    }
    // The guest plays a song of its own that the room does not play, then joins.
    guest.send(Value::object({{"mood", 2}}));
    if (!guest.waitFor([](const Value& e) {
            return e.contains("musicStarted") && e["musicStarted"].get<std::string>().starts_with("clash");
        })) {
        std::fprintf(stderr, "the guest never played a song of its own\n%s\n", guest.log().c_str());
        return 1;
    }
    const std::size_t joinedFrom = guest.events.size();
    guest.call(Value::object({{"join", (*made)["code"]}}));
    if (!guest.waitFor([](const Value& e) { return e.contains("musicStarted"); }, joinedFrom)) {
        std::fprintf(stderr, "the guest never played the room's song\n%s\n", guest.log().c_str());
        return 1;
    }

    std::vector<double> ms;
    std::vector<double> snapshotMs;
    ms.reserve(static_cast<std::size_t>(actions));
    for (int i = 0; i < actions; ++i) {
        const bool fighting = i % 2 == 0;
        const std::size_t from = guest.events.size();
        const auto start = std::chrono::steady_clock::now();
        host.send(Value::object({{"mood", fighting ? 2 : 0}}));
        std::size_t at = 0;
        const auto started = guest.waitFor(
            [&](const Value& e) {
                return e.contains("musicStarted")
                    && QString::fromStdString(e["musicStarted"].get<std::string>()).startsWith(fighting ? "clash" : "calm");
            },
            from, 20000, &at);
        if (!started) {
            std::fprintf(stderr, "action %d never reached the guest's engine\n%s\n", i, guest.log().c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(guest.arrivals[at] - start).count());
        std::size_t snapshotAt = 0;
        if (guest.waitFor(
                [](const Value& e) { return e.contains("toEngine") && e["toEngine"].contains("setPlaylistFromRoom"); }, from,
                1000, &snapshotAt)) {
            snapshotMs.push_back(std::chrono::duration<double, std::milli>(guest.arrivals[snapshotAt] - start).count());
        }
        waitUntil([] { return false; }, 50); // the guest's seek, then the next action
    }
    const auto report = [](const char* what, std::vector<double> v) {
        if (v.empty()) {
            return;
        }
        std::sort(v.begin(), v.end());
        const auto quantile = [&](double q) {
            return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
        };
        std::printf("%s, %zu actions: median %.2f ms, p99 %.2f ms, max %.2f ms\n", what, v.size(), quantile(0.5),
            quantile(0.99), v.back());
    };
    report("host mood by hand -> snapshot to the guest's engine", snapshotMs);
    report("host mood by hand -> guest's engine plays the new song", ms);
    return 0;
}
