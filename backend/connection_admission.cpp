#include "backend/connection_admission.h"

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

ConnectionAdmission::ConnectionAdmission(Caps caps, QObject* parent) : QObject(parent), _caps(caps) {}

bool ConnectionAdmission::admit(const std::string& peer)
{
    // An address at its share makes room with an idle connection of its own, or waits.
    if (_byPeer.of(peer) >= _caps.perPeer
        && !closeOne([&](const Held& h) { return h.peer == peer && h.use == Use::Idle; })) {
        return false;
    }
    if (_byPeer.total() < _caps.total || closeOne([](const Held& h) { return h.use == Use::Idle; })) {
        return true;
    }
    const auto most = _byPeer.heaviest();
    return most && most->second > _byPeer.of(peer) + 1
        && closeOne([&](const Held& h) { return h.peer == most->first; });
}

void ConnectionAdmission::hold(QTcpSocket* socket, const std::string& peer, Closer close)
{
    _held[socket] = Held{socket, peer, Use::Fresh, {}, ++_order, std::move(close)};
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
        const auto byPeer = _listenersByPeer.heaviest();
        const auto byAccount = _listenersByAccount.heaviest();
        bool made = false;
        if (byAccount && byAccount->second > (byPeer ? byPeer->second : 0) && byAccount->second > own + 1) {
            made = closeOne([&](const Held& h) { return h.use == Use::Listener && h.account == byAccount->first; });
        } else if (byPeer && byPeer->second > own + 1) {
            made = closeOne([&](const Held& h) { return h.use == Use::Listener && h.peer == byPeer->first; });
        }
        if (!made) {
            return ListenerVerdict::Full;
        }
    }
    // closeOne may have changed the map, never this entry (it is no listener yet).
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

bool ConnectionAdmission::closeOne(const std::function<bool(const Held&)>& matches)
{
    // The cheapest use first; among listeners those without an account; then the address that
    // holds the most, and the oldest.
    const auto rank = [&](const Held& h) {
        return std::make_tuple(static_cast<int>(h.use), h.account.empty() ? 0 : 1, -_byPeer.of(h.peer), h.order);
    };
    auto best = _held.end();
    for (auto it = _held.begin(); it != _held.end(); ++it) {
        if (matches(it->second) && (best == _held.end() || rank(it->second) < rank(best->second))) {
            best = it;
        }
    }
    if (best == _held.end()) {
        return false;
    }
    const Closer close = std::move(best->second.close);
    forget(best);
    if (close) {
        close();
    }
    return true;
}

} // namespace lumro::backend
