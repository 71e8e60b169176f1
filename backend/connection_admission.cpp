#include "backend/connection_admission.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

namespace lumro::backend {

namespace {

// A child of a held socket: the socket's end is its end, which no rewiring of signals cuts.
class Lease : public QObject {
public:
    Lease(ConnectionAdmission* admission, QObject* socket) : QObject(socket), _admission(admission), _socket(socket) {}
    ~Lease() override
    {
        if (_admission) {
            _admission->release(_socket);
        }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

private:
    QPointer<ConnectionAdmission> _admission;
    const QObject* _socket;
};

} // namespace

ConnectionAdmission::ConnectionAdmission(Caps caps, QObject* parent) : QObject(parent), _caps(caps)
{
    _clock.start();
}

bool ConnectionAdmission::admit(const std::string& peer)
{
    // A held-back address costs one look-up: its connection is closed before anything else.
    if (heldBack(peer)) {
        return false;
    }
    const std::int64_t now = _clock.elapsed();
    Arrivals& arrivals = _arrivals[peer];
    if (now - arrivals.startMs >= _caps.windowMs) {
        arrivals = Arrivals{now, 0};
    }
    if (++arrivals.count > _caps.arrivalsPerWindow) {
        return refuse(peer);
    }
    const Weight connections = [this](const Held& h) { return _byPeer.of(h.peer); };
    // An address at its share makes room with an idle connection of its own, or waits.
    if (_byPeer.of(peer) >= _caps.perPeer
        && !closeOne([&](const Held& h) { return h.peer == peer && h.use == Use::Idle; }, connections)) {
        return refuse(peer);
    }
    if (_byPeer.total() < _caps.total) {
        return true;
    }
    // At the total, room comes from an address holding more than the newcomer's plus one, so
    // that addresses taking each other's places stop once they hold alike; an idle connection
    // only of an address holding many (a player's few keep-alive connections stay while others
    // hold connections still in their handshake).
    const std::int64_t own = _byPeer.of(peer);
    const std::int64_t many = std::max(own + 1, _caps.perPeer / 4);
    if (makeRoom([&](const Held& h) { return h.use == Use::Idle && _byPeer.of(h.peer) > many; }, connections)) {
        return true;
    }
    const auto most = _byPeer.heaviest();
    if (most && most->second > own + 1) {
        const auto needs = listenerNeeds();
        const auto needed = [&](const Held& h) {
            const auto it = needs.find(h.peer);
            return h.use == Use::Listener && _listenersByPeer.of(h.peer) <= (it == needs.end() ? _caps.listenerFloor : it->second);
        };
        if (makeRoom([&](const Held& h) { return h.peer == most->first && !needed(h); }, connections)) {
            return true;
        }
    }
    return refuse(peer);
}

bool ConnectionAdmission::refuse(const std::string& peer)
{
    holdBack(peer);
    return false;
}

void ConnectionAdmission::hold(QTcpSocket* socket, const std::string& peer, Closer close)
{
    _held[socket] = Held{socket, peer, Use::Fresh, {}, false, ++_order, std::move(close)};
    _byPeer.add(peer);
    new Lease(this, socket);
}

void ConnectionAdmission::setUse(const QObject* socket, Use use)
{
    const auto it = _held.find(socket);
    if (it != _held.end() && it->second.use != Use::Listener && it->second.use != use) {
        it->second.use = use;
        it->second.order = ++_order;
    }
}

void ConnectionAdmission::setCloser(const QObject* socket, Closer close)
{
    if (const auto it = _held.find(socket); it != _held.end()) {
        it->second.close = std::move(close);
    }
}

ConnectionAdmission::ListenerVerdict ConnectionAdmission::admitListener(const QObject* socket)
{
    const auto it = _held.find(socket);
    if (it == _held.end()) {
        return ListenerVerdict::Full;
    }
    const std::string peer = it->second.peer;
    const std::int64_t own = _listenersByPeer.of(peer);
    if (own >= _caps.listenersPerPeer) {
        return ListenerVerdict::PeerFull;
    }
    if (_listenersByPeer.total() >= _caps.listeners) {
        // Only from what an address holds past what it needs, and past the newcomer's own plus one.
        const auto needs = listenerNeeds();
        const auto spare = [&](const Held& h) {
            const auto need = needs.find(h.peer);
            const std::int64_t keeps = std::max(need == needs.end() ? _caps.listenerFloor : need->second, own + 1);
            return h.use == Use::Listener && _listenersByPeer.of(h.peer) > keeps;
        };
        const Weight heaviest = [this](const Held& h) {
            return std::max(_listenersByPeer.of(h.peer), h.account.empty() ? 0 : _listenersByAccount.of(h.account));
        };
        if (!makeRoom(spare, heaviest)) {
            return ListenerVerdict::Full;
        }
    }
    // makeRoom may have changed the map, never this entry (it is no listener yet).
    Held& h = _held.at(socket);
    h.use = Use::Listener;
    h.order = ++_order;
    _listenersByPeer.add(peer);
    return ListenerVerdict::Admitted;
}

void ConnectionAdmission::setAccount(const QObject* socket, const std::string& uid)
{
    const auto it = _held.find(socket);
    if (it == _held.end() || it->second.use != Use::Listener || it->second.account == uid) {
        return;
    }
    if (!it->second.account.empty()) {
        _listenersByAccount.remove(it->second.account);
    }
    it->second.account = uid;
    if (!uid.empty()) {
        _listenersByAccount.add(uid);
    }
}

void ConnectionAdmission::setInRoom(const QObject* socket, bool inRoom)
{
    if (const auto it = _held.find(socket); it != _held.end()) {
        it->second.inRoom = inRoom;
    }
}

void ConnectionAdmission::holdBack(const std::string& peer)
{
    const std::int64_t now = _clock.elapsed();
    Hold& hold = _holds[peer];
    if (now < hold.untilMs) {
        return; // held back already: one round of reconnects doubles its hold once
    }
    const bool again = hold.lengthMs > 0 && now - hold.untilMs < _caps.longestHoldMs;
    hold.lengthMs = again ? std::min(hold.lengthMs * 2, _caps.longestHoldMs) : _caps.firstHoldMs;
    hold.untilMs = now + hold.lengthMs;
}

bool ConnectionAdmission::heldBack(const std::string& peer) const
{
    const auto it = _holds.find(peer);
    return it != _holds.end() && _clock.elapsed() < it->second.untilMs;
}

std::map<std::string, std::int64_t> ConnectionAdmission::listenerNeeds() const
{
    std::map<std::string, std::set<std::string>> accounts;
    for (const auto& [key, h] : _held) {
        if (h.use == Use::Listener && !h.account.empty()) {
            accounts[h.peer].insert(h.account);
        }
    }
    std::map<std::string, std::int64_t> needs;
    for (const auto& [peer, uids] : accounts) {
        needs[peer] = std::max(_caps.listenerFloor, static_cast<std::int64_t>(uids.size()));
    }
    return needs;
}

void ConnectionAdmission::sweep()
{
    std::vector<const QObject*> gone;
    for (const auto& [key, h] : _held) {
        if (!h.socket || h.socket->state() == QAbstractSocket::UnconnectedState) {
            gone.push_back(key);
        }
    }
    for (const QObject* key : gone) {
        release(key);
    }
    const std::int64_t now = _clock.elapsed();
    std::erase_if(_holds, [&](const auto& entry) { return now - entry.second.untilMs >= _caps.longestHoldMs; });
    std::erase_if(_arrivals, [&](const auto& entry) { return now - entry.second.startMs >= _caps.windowMs; });
}

void ConnectionAdmission::release(const QObject* socket)
{
    if (const auto it = _held.find(socket); it != _held.end()) {
        forget(it);
    }
}

void ConnectionAdmission::forget(std::map<const QObject*, Held>::iterator it)
{
    const Held& h = it->second;
    _byPeer.remove(h.peer);
    if (h.use == Use::Listener) {
        _listenersByPeer.remove(h.peer);
        if (!h.account.empty()) {
            _listenersByAccount.remove(h.account);
        }
    }
    _held.erase(it);
    Q_EMIT released();
}

std::optional<std::string> ConnectionAdmission::closeOne(const std::function<bool(const Held&)>& matches, const Weight& weight)
{
    const auto rank = [&](const Held& h) {
        return std::make_tuple(static_cast<int>(h.use), h.account.empty() ? 0 : 1, h.inRoom ? 1 : 0, -weight(h), h.order);
    };
    auto best = _held.end();
    for (auto it = _held.begin(); it != _held.end(); ++it) {
        if (matches(it->second) && (best == _held.end() || rank(it->second) < rank(best->second))) {
            best = it;
        }
    }
    if (best == _held.end()) {
        return std::nullopt;
    }
    std::string peer = best->second.peer;
    const Closer close = std::move(best->second.close);
    forget(best);
    if (close) {
        close();
    }
    return peer;
}

bool ConnectionAdmission::makeRoom(const std::function<bool(const Held&)>& matches, const Weight& weight)
{
    const auto peer = closeOne(matches, weight);
    // An address left with a few connections (a player's machine) may come back at once; one
    // that still holds many would take another's place again.
    if (peer && _byPeer.of(*peer) >= std::max<std::int64_t>(_caps.perPeer / 4, 1)) {
        holdBack(*peer);
    }
    return peer.has_value();
}

} // namespace lumro::backend
