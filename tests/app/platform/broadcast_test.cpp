/*
 * Checks when and in what order Broadcast hands messages to its subscribers. send() only queues:
 * handlers run once the event loop is drained, message by message and, within one message, in
 * order of subscription. A test therefore has to call drainEventLoop() before it looks at what
 * arrived.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "app/platform/broadcast.h"
#include "app/platform/event_loop.h"

using namespace lumro;

TEST(Broadcast, DeliversAfterTheSendersStepInOrderToEverySubscriber)
{
    Broadcast<QString> stream;
    QStringList seen;
    auto a = stream.subscribe([&](const QString& m) { seen << "a:" + m; });
    auto b = stream.subscribe([&](const QString& m) { seen << "b:" + m; });
    stream.send(QStringLiteral("1"));
    stream.send(QStringLiteral("2"));
    EXPECT_TRUE(seen.isEmpty()) << "delivered inside send";
    drainEventLoop();
    EXPECT_EQ(seen, (QStringList{"a:1", "b:1", "a:2", "b:2"}));
}

TEST(Broadcast, SendFromAHandlerIsDeliveredAfterTheHandlerReturns)
{
    Broadcast<int> stream;
    std::vector<int> seen;
    auto s = stream.subscribe([&](int m) {
        seen.push_back(m);
        if (m == 1) {
            // This send is queued as well, giving 1, -1, 2; a direct call would give 1, 2, -1.
            stream.send(2);
            seen.push_back(-1); // still inside the handler of 1
        }
    });
    stream.send(1);
    drainEventLoop();
    EXPECT_EQ(seen, (std::vector<int>{1, -1, 2}));
}

TEST(Broadcast, CancelledOrLateSubscribersAndClosedStreamsGetNothing)
{
    Broadcast<int> stream;
    int early = 0;
    int late = 0;
    auto e = stream.subscribe([&](int) { ++early; });
    stream.send(1);
    auto l = stream.subscribe([&](int) { ++late; }); // subscribed after the send
    // Message 1 is still queued here, and cancelling drops that pending delivery too.
    e.cancel();
    drainEventLoop();
    EXPECT_EQ(early, 0);
    EXPECT_EQ(late, 0);
    stream.send(2);
    // Closing discards the message queued just before it, although l is still subscribed.
    stream.close();
    drainEventLoop();
    EXPECT_EQ(late, 0);
}
