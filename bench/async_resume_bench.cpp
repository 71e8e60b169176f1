// The cost of a deferred resumption: a completed slot's waiter runs as a microtask, from one
// drain posted to the event loop. One waiter per step pays the post; further waiters of the
// same step share that drain. Stream messages go through the same queue.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "app/platform/async.h"
#include "app/platform/broadcast.h"
#include "app/platform/event_loop.h"

using namespace lumro;

namespace {

// A waiter that awaits a fresh slot again each time it is resumed, until stopped.
struct Waiter {
    Completer<void> slot;
    std::int64_t resumed = 0;
    bool stop = false;
};

Task<> waitRepeatedly(std::shared_ptr<Waiter> w)
{
    while (!w->stop) {
        Completer<void> slot = w->slot;
        co_await slot;
        ++w->resumed;
    }
}

void wake(Waiter& w)
{
    std::exchange(w.slot, Completer<void>()).complete();
}

// Runs the posted work of one event-loop turn, as the loop would.
void runPosted()
{
    QCoreApplication::sendPostedEvents(nullptr, 0);
}

void stopAll(std::vector<std::shared_ptr<Waiter>>& waiters)
{
    for (auto& w : waiters) {
        w->stop = true;
        wake(*w);
    }
    drainEventLoop();
}

} // namespace

// complete() in one step, its waiter resumed in the next: the post of the drain, the loop's
// dispatch and the resumption.
static void BM_OneDeferredResumption(benchmark::State& state)
{
    std::vector<std::shared_ptr<Waiter>> waiters{std::make_shared<Waiter>()};
    waitRepeatedly(waiters[0]);
    for (auto _ : state) {
        wake(*waiters[0]);
        runPosted();
    }
    if (waiters[0]->resumed != static_cast<std::int64_t>(state.iterations())) {
        state.SkipWithError("a resumption was lost");
    }
    stopAll(waiters);
}
BENCHMARK(BM_OneDeferredResumption);

// N slots completed in one step, all waiters resumed in one drain; per_resumption is the
// time of one.
static void BM_ResumptionsInOneDrain(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::shared_ptr<Waiter>> waiters;
    for (std::size_t i = 0; i < n; ++i) {
        waiters.push_back(std::make_shared<Waiter>());
        waitRepeatedly(waiters.back());
    }
    for (auto _ : state) {
        for (auto& w : waiters) {
            wake(*w);
        }
        runPosted();
    }
    state.counters["per_resumption"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    stopAll(waiters);
}
BENCHMARK(BM_ResumptionsInOneDrain)->Arg(10)->Arg(100)->Arg(1000);

// The queue alone: N empty microtasks scheduled in one step, run in one drain.
static void BM_MicrotasksInOneDrain(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    std::int64_t ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            scheduleMicrotask([&ran] { ++ran; });
        }
        runPosted();
    }
    if (ran != static_cast<std::int64_t>(state.iterations()) * n) {
        state.SkipWithError("a microtask was lost");
    }
    state.counters["per_item"] = benchmark::Counter(static_cast<double>(state.iterations()) * n,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MicrotasksInOneDrain)->Arg(1)->Arg(1000);

// N messages sent in one step to one subscriber, delivered in one drain.
static void BM_BroadcastMessagesInOneDrain(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    Broadcast<int> stream;
    std::int64_t delivered = 0;
    auto subscription = stream.subscribe([&](int m) { delivered += m; });
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            stream.send(1);
        }
        runPosted();
    }
    if (delivered != static_cast<std::int64_t>(state.iterations()) * n) {
        state.SkipWithError("a message was lost");
    }
    state.counters["per_message"] = benchmark::Counter(static_cast<double>(state.iterations()) * n,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BroadcastMessagesInOneDrain)->Arg(1)->Arg(100);
