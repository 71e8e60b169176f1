// Which accepted TLS connections do their handshake now and which wait their turn, so that a
// flood of handshakes cannot fill every turn of the event loop: at most `total` under way, and
// `perPeer` of one address; an address with none under way starts one at once, whatever the
// others hold. The next to start is of the address with the fewest under way (among equals,
// the one whose last start, or first wait, is oldest), its oldest waiting connection first.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace lumro::backend {

class HandshakeGate {
public:
    using Id = const void*;
    struct Caps {
        std::int64_t total = 32;
        std::int64_t perPeer = 8;
    };

    explicit HandshakeGate(Caps caps) : _caps(caps) {}

    // A connection of peer waits for its handshake.
    void queue(Id id, const std::string& peer);
    // The next to start, now under way; none when every waiting one must wait on.
    std::optional<Id> next();
    // The connection's handshake ended (or it is gone, waiting or under way): its place is free.
    void remove(Id id);

    [[nodiscard]] std::int64_t underWay() const { return _underWay; }
    [[nodiscard]] std::int64_t waiting() const { return _waiting; }

private:
    struct Peer {
        std::deque<Id> waiting;
        std::int64_t underWay = 0;
        std::uint64_t lastStart = 0;
    };
    struct Where {
        std::string peer;
        bool underWay = false;
    };

    Caps _caps;
    std::unordered_map<std::string, Peer> _peers;
    std::unordered_map<Id, Where> _where;
    std::int64_t _underWay = 0;
    std::int64_t _waiting = 0;
    std::uint64_t _starts = 0;
};

} // namespace lumro::backend
