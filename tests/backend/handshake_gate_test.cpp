#include <gtest/gtest.h>

#include <vector>

#include "backend/handshake_gate.h"

using namespace lumro::backend;

namespace {

// Distinct ids for the gate: the addresses of a vector's elements.
struct Ids {
    std::vector<char> slots = std::vector<char>(1000);
    HandshakeGate::Id operator[](std::size_t i) const { return &slots[i]; }
};

// Starts what the gate lets start; the ids in order.
std::vector<HandshakeGate::Id> drain(HandshakeGate& gate)
{
    std::vector<HandshakeGate::Id> started;
    while (const auto id = gate.next()) {
        started.push_back(*id);
    }
    return started;
}

using Started = std::vector<HandshakeGate::Id>;

} // namespace

TEST(HandshakeGate, FloodingAddressesWaitTheirTurnWhileAFreshOneStartsAtOnce)
{
    const Ids ids;
    HandshakeGate gate({4, 3});
    // Two flooding addresses, 100 connections each: 4 under way in all, taken in turn, each
    // address's oldest first.
    for (std::size_t i = 0; i < 100; ++i) {
        gate.queue(ids[i], "10.0.0.2");
        gate.queue(ids[100 + i], "10.0.0.3");
    }
    EXPECT_EQ(drain(gate), (Started{ids[0], ids[100], ids[1], ids[101]}));
    EXPECT_EQ(gate.underWay(), 4);
    EXPECT_EQ(gate.waiting(), 196);

    // With the total reached, an address with none under way starts one all the same; its
    // second waits.
    gate.queue(ids[500], "127.0.0.1");
    gate.queue(ids[501], "127.0.0.1");
    EXPECT_EQ(drain(gate), Started{ids[500]});
    gate.remove(ids[500]);
    EXPECT_EQ(drain(gate), Started{ids[501]}) << "its handshake ended: the next of its own starts at once";

    // Places freed go to the address with the fewest under way, then to the one whose last
    // start is oldest.
    gate.remove(ids[0]);
    gate.remove(ids[1]);
    gate.remove(ids[100]);
    EXPECT_EQ(drain(gate), (Started{ids[2], ids[102]}));

    // Connections gone while they wait leave no place taken and are never started.
    for (std::size_t i = 3; i < 100; ++i) {
        gate.remove(ids[i]);
        gate.remove(ids[100 + i]);
    }
    for (const std::size_t i : {2, 101, 102, 501}) {
        gate.remove(ids[i]);
    }
    EXPECT_EQ(gate.underWay(), 0);
    EXPECT_EQ(gate.waiting(), 0);
    EXPECT_TRUE(drain(gate).empty());
    // An address's own cap holds with the total free.
    for (std::size_t i = 0; i < 10; ++i) {
        gate.queue(ids[600 + i], "10.0.0.5");
    }
    EXPECT_EQ(drain(gate), (Started{ids[600], ids[601], ids[602]}));
}
