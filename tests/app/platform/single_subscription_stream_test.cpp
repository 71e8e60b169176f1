/*
 * Exercises a stream whose values queue up while nobody listens and reach the listener only when
 * the event loop is drained.
 */
#include <gtest/gtest.h>

#include "app/platform/event_loop.h"
#include "app/platform/single_subscription_stream.h"

using namespace lumro;

TEST(SingleSubscriptionStream, HoldsMessagesUntilSomeoneListensAndDeliversLater)
{
    SingleSubscriptionStream<int> stream;
    stream.send(1);
    stream.send(2);
    drainEventLoop();
    std::vector<int> got;
    Subscription sub = stream.subscribe([&](const int& v) { got.push_back(v); });
    stream.send(3);
    EXPECT_TRUE(got.empty()) << "never inside subscribe or send";
    drainEventLoop();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

    // With no listener left, 4 stays queued and waiting() is 1. After close() even a new
    // subscriber gets neither 4 nor 5.
    sub.cancel();
    stream.send(4);
    drainEventLoop();
    EXPECT_EQ(stream.waiting(), 1u);
    stream.close();
    Subscription again = stream.subscribe([&](const int& v) { got.push_back(v); });
    stream.send(5);
    drainEventLoop();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3})) << "a closed stream delivers nothing";
}
