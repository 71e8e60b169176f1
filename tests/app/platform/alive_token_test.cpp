/*
 * Checks that a coroutine waiting for an answer leaves its owner alone if the owner was ended or
 * destroyed in the meantime. Owner takes a guard before it suspends and tests it on resuming, and
 * the test completes the answer under each fate.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/event_loop.h"

using namespace lumro;

namespace {

// An owner whose operation resumes after an outside answer, the way the app's services do.
struct Owner {
    std::optional<int> seen;
    AliveToken alive;

    Task<> waitFor(Completer<int> answer)
    {
        // Must come before the co_await: the guard lives in the coroutine's frame, so it can still
        // be read when the owner and its token are gone.
        const auto guard = alive.guard();
        const int value = co_await answer;
        if (!guard) {
            co_return;
        }
        seen = value;
    }
};

} // namespace

TEST(AliveToken, AResumptionAfterTheOwnerEndedOrWentDoesNothing)
{
    enum class Fate { stays, ended, destroyed };
    for (Fate fate : {Fate::stays, Fate::ended, Fate::destroyed}) {
        auto owner = std::make_unique<Owner>();
        std::optional<int>* seen = &owner->seen;
        Completer<int> answer;
        startDetached(owner->waitFor(answer));
        std::optional<int> kept;
        if (fate == Fate::ended) {
            owner->alive.end();
            EXPECT_FALSE(owner->alive.alive());
        } else if (fate == Fate::destroyed) {
            owner.reset();
            // The old pointer led into the destroyed owner, so the comparison below reads kept,
            // which stays empty.
            seen = &kept;
        }
        answer.complete(7);
        drainEventLoop(); // the operation resumes after the current step
        EXPECT_EQ(*seen, fate == Fate::stays ? std::optional<int>(7) : std::nullopt) << static_cast<int>(fate);
    }
}
