// Time from the host's room-state update to the guest's observable room state showing it, over
// loopback against the real lumro-backend: the HTTP call, the commit and the listener delivery.
// Usage: room_sync_timing [updates] (default 300). Prints the median and the 99th percentile.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "tests/support/backend_process.h"
#include "tests/support/room_player.h"

using namespace lumro;
using namespace lumro::test;
using SteadyClock = std::chrono::steady_clock;

// Runs the host and the guest as two clients in one process and on one event loop, so both ends of
// a sample are read from the same steady clock. The host creates a room and the guest joins it by
// code. Updates then go out one at a time, each carrying its own number as the playback position,
// by which the guest's listener recognises its arrival.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number parses as 0 and is raised to 1, so there is at least one sample to
    // sort and index.
    const int updates = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;

    QTemporaryDir dir;
    BackendProcess server(dir.filePath("data"));
    if (!server.start()) {
        std::fprintf(stderr, "lumro-backend did not start:\n%s\n", server.log().constData());
        return 1;
    }
    QtHttpClient http;
    BackendFunctions functions(server.base(), http);
    RoomPlayer host(server.base(), functions, QStringLiteral("host@example.com"));
    RoomPlayer guest(server.base(), functions, QStringLiteral("guest@example.com"));
    const Value made = runTask(host.rooms.createRoom(std::nullopt, false));
    runTask(guest.rooms.joinRoom(QString::fromStdString(made["code"].get<std::string>())));
    // Waiting for the first state here keeps the join out of the first sample.
    if (!waitUntil([&] { return guest.state() != nullptr; })) {
        std::fprintf(stderr, "the guest never saw the room\n");
        return 1;
    }

    // Updates count from 1, so -1 matches none of them.
    std::int64_t expected = -1;
    SteadyClock::time_point seen;
    auto sub = guest.rooms.roomStateNotifier.listen([&](const std::shared_ptr<const RoomState>& s) {
        if (s && s->playbackPosition == expected) {
            seen = SteadyClock::now();
        }
    });
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(updates));
    for (int i = 1; i <= updates; ++i) {
        // Set before the write, because the listener compares against it; a cleared time point
        // means not yet arrived.
        expected = i;
        seen = {};
        const auto start = SteadyClock::now();
        startDetached(host.writer.write(Value{{"playbackPosition", i}}));
        if (!waitUntil([&] { return seen != SteadyClock::time_point{}; })) {
            std::fprintf(stderr, "update %d never reached the guest\n", i);
            return 1;
        }
        // Uses the time noted in the listener, so the delay until the wait notices it is not
        // counted.
        ms.push_back(std::chrono::duration<double, std::milli>(seen - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // The index is cut to a whole number: with 300 samples the median is v[150], the 151st
    // smallest.
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    std::printf("room state host -> guest over loopback, %d updates: median %.2f ms, p99 %.2f ms, max %.2f ms\n", updates,
        at(0.5), at(0.99), ms.back());
    return 0;
}
