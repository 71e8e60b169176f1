/*
 * Keeps per address a queue and a count, per connection its address and state, and the totals
 * beside them. A connection enters by queue(), is under way once next() picks it, and leaves
 * either state by remove(), so all of these must change together.
 */
#include "backend/handshake_gate.h"

#include <algorithm>
#include <tuple>

namespace lumro::backend {

void HandshakeGate::queue(Id id, const std::string& peer)
{
    // An id already known, waiting or under way, stays where it is.
    if (!_where.emplace(id, Where{peer, false}).second) {
        return;
    }
    auto [at, added] = _peers.try_emplace(peer);
    if (added) {
        at->second.lastStart = ++_starts; // among equals after those already waiting
    }
    at->second.waiting.push_back(id);
    ++_waiting;
}

std::optional<HandshakeGate::Id> HandshakeGate::next()
{
    Peer* best = nullptr;
    for (auto& [key, p] : _peers) {
        // The total may be passed: with 32 under way, an address with none still starts, making
        // 33.
        const bool may = !p.waiting.empty() && p.underWay < _caps.perPeer && (p.underWay == 0 || _underWay < _caps.total);
        if (may && (!best || std::tie(p.underWay, p.lastStart) < std::tie(best->underWay, best->lastStart))) {
            best = &p;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    const Id id = best->waiting.front();
    best->waiting.pop_front();
    ++best->underWay;
    best->lastStart = ++_starts;
    --_waiting;
    ++_underWay;
    _where.at(id).underWay = true;
    return id;
}

void HandshakeGate::remove(Id id)
{
    const auto it = _where.find(id);
    if (it == _where.end()) {
        return;
    }
    const auto p = _peers.find(it->second.peer);
    if (it->second.underWay) {
        --p->second.underWay;
        --_underWay;
    } else {
        std::erase(p->second.waiting, id);
        --_waiting;
    }
    if (p->second.underWay == 0 && p->second.waiting.empty()) {
        _peers.erase(p);
    }
    _where.erase(it);
}

} // namespace lumro::backend
