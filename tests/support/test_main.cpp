// Test main: a QCoreApplication so that queued deliveries and timers have an event loop.
// Work a test left queued runs when that test ends, never inside the next one.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/platform/event_loop.h"

namespace {
class DrainAfterEachTest final : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { lumro::drainEventLoop(); }
};
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DrainAfterEachTest);
    return RUN_ALL_TESTS();
}
