// Which connections the server takes and holds: their number per client address and in all,
// and of the listener connections among them per address, per account and in all. A connection
// stays counted for as long as its socket lives (a child object of the socket ends its count,
// whatever becomes of the socket's signals when the listener handshake takes it over, and a
// socket found closed is let go at the next look). When a total is reached a newcomer is let
// in by closing what costs the others most: an idle keep-alive connection first, else one of
// the address (or account) that holds the most, provided it holds more than the newcomer's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include "backend/key_counter.h"

namespace lumro::backend {

class ConnectionAdmission : public QObject {
    Q_OBJECT

public:
    // What a connection is doing, from the cheapest to close to the dearest.
    enum class Use { Idle, Fresh, Busy, Listener };
    struct Caps {
        std::int64_t total = 4096;
        std::int64_t perPeer = 256;
        std::int64_t listeners = 1024;
        std::int64_t listenersPerPeer = 96;
    };
    using Closer = std::function<void()>;

    explicit ConnectionAdmission(Caps caps, QObject* parent = nullptr);

    // Whether a new connection of peer is taken; when a bound is reached, room is made first
    // (the connection closed for it is let go at once). False: the newcomer is refused.
    bool admit(const std::string& peer);
    // Counts the admitted socket until it ends; close ends it when room is made for others.
    void hold(QTcpSocket* socket, const std::string& peer, Closer close);
    void setUse(const QObject* socket, Use use);
    void setCloser(const QObject* socket, Closer close);

    enum class ListenerVerdict { Admitted, PeerFull, Full };
    // The held socket becomes a listener connection, if there is room for one (made as above,
    // by the address or the account holding the most listener connections).
    ListenerVerdict admitListener(const QObject* socket);
    // The account the listener connection is signed in to (empty: none).
    void setAccount(const QObject* socket, const std::string& uid);

    // Lets go of every socket found closed (one whose end no signal told).
    void sweep();

    [[nodiscard]] const Caps& caps() const { return _caps; }
    [[nodiscard]] std::int64_t open() const { return _byPeer.total(); }
    [[nodiscard]] std::int64_t openOf(const std::string& peer) const { return _byPeer.of(peer); }
    [[nodiscard]] std::int64_t listeners() const { return _listenersByPeer.total(); }
    [[nodiscard]] std::int64_t listenersOf(const std::string& peer) const { return _listenersByPeer.of(peer); }

    // Called by the child object of a socket as the socket goes.
    void release(const QObject* socket);

Q_SIGNALS:
    // A connection was let go: a place is free again.
    void released();

private:
    struct Held {
        QPointer<QTcpSocket> socket;
        std::string peer;
        Use use = Use::Fresh;
        std::string account;
        std::uint64_t order = 0; // of admission or of the last change of use
        Closer close;
    };
    // Closes the held connection that matches and costs others most (by use, then oldest);
    // false when none matches.
    bool closeOne(const std::function<bool(const Held&)>& matches);
    void forget(std::map<const QObject*, Held>::iterator it);

    Caps _caps;
    std::map<const QObject*, Held> _held;
    KeyCounter _byPeer;
    KeyCounter _listenersByPeer;
    KeyCounter _listenersByAccount;
    std::uint64_t _order = 0;
};

} // namespace lumro::backend
