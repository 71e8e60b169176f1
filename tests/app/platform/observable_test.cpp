/*
 * Checks when an observable value tells its listeners of a change and when it stays silent. set()
 * compares the new value with the stored one and, if they count as different, calls the listeners
 * in the order they subscribed before it returns. What counts as different depends on the type.
 * Cancelling a subscription ends its calls, even in the middle of a notification.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "app/platform/observable.h"

using namespace lumro;

namespace {
// Without an operator== there is nothing to compare with, so setting an equal value still
// notifies.
struct NoEquality {
    int x = 0;
};
struct WithEquality {
    int x = 0;
    bool operator==(const WithEquality&) const = default;
};
} // namespace

TEST(Observable, NotifiesSynchronouslyInOrderOnlyOnChange)
{
    Observable<int> value(1);
    QStringList calls;
    auto a = value.listen([&](int v) { calls << QStringLiteral("a%1").arg(v); });
    auto b = value.listen([&](int v) { calls << QStringLiteral("b%1").arg(v); });
    value.set(1);
    EXPECT_TRUE(calls.isEmpty());
    value.set(2);
    EXPECT_EQ(calls, (QStringList{"a2", "b2"}));
    a.cancel();
    value.set(3);
    EXPECT_EQ(calls, (QStringList{"a2", "b2", "b3"}));
}

TEST(Observable, ComparesContainersAndPlainRecordsByIdentity)
{
    Observable<std::vector<int>> list({1, 2});
    int listCalls = 0;
    auto s1 = list.listen([&](const auto&) { ++listCalls; });
    list.set({1, 2}); // a newly built list always notifies
    EXPECT_EQ(listCalls, 1);

    Observable<NoEquality> plain;
    int plainCalls = 0;
    auto s2 = plain.listen([&](const auto&) { ++plainCalls; });
    plain.set(NoEquality{});
    EXPECT_EQ(plainCalls, 1);

    Observable<WithEquality> record;
    int recordCalls = 0;
    auto s3 = record.listen([&](const auto&) { ++recordCalls; });
    // Equal to the default record, where x is 0, so this is silent; only the next set() notifies.
    record.set(WithEquality{0});
    record.set(WithEquality{1});
    EXPECT_EQ(recordCalls, 1);

    auto shared = std::make_shared<int>(5);
    Observable<std::shared_ptr<int>> ptr(shared);
    int ptrCalls = 0;
    auto s4 = ptr.listen([&](const auto&) { ++ptrCalls; });
    // Pointers are compared, not what they point to: the same pointer is silent, while a new one
    // to another 5 notifies.
    ptr.set(shared);
    ptr.set(std::make_shared<int>(5));
    EXPECT_EQ(ptrCalls, 1);

    // Text is compared by its characters, unlike the vector above.
    Observable<QString> text(QStringLiteral("a"));
    int textCalls = 0;
    auto s5 = text.listen([&](const auto&) { ++textCalls; });
    text.set(QStringLiteral("a"));
    EXPECT_EQ(textCalls, 0);
}

TEST(Observable, ListenerRemovedDuringNotificationIsNotCalledAndSubscriptionMayOutliveIt)
{
    Subscription second;
    int secondCalls = 0;
    {
        Observable<int> value(0);
        // This listener subscribed first and so runs first. Its cancel takes effect within the
        // same round, and the second listener never sees the value 1.
        auto first = value.listen([&](int) { second.cancel(); });
        second = value.listen([&](int) { ++secondCalls; });
        value.set(1);
        EXPECT_EQ(secondCalls, 0);
        // Subscribes again so that a live subscription, held outside the block, is left over when
        // the observable is destroyed at the brace.
        second = value.listen([&](int) { ++secondCalls; });
    }
    second.cancel(); // the observable is gone: nothing happens
    EXPECT_EQ(secondCalls, 0);
}
