// Which connections the server takes and holds: their number per client address and in all,
// and of the listener connections among them per address, per account and in all. A connection
// stays counted for as long as its socket lives (a child object of the socket ends its count,
// whatever becomes of the socket's signals when the listener handshake takes it over, and a
// socket found closed is let go at the next look). When a total is reached a newcomer is let
// in by closing what costs the others most: an idle keep-alive connection first, then a
// connection neither signed in nor in a room, of the address (or account) that holds the
// most, provided it holds more than the newcomer's own plus one; and never a listener
// connection an address needs for the accounts signed in from it. An address whose connection
// was closed to make room, that was refused, that opens too many connections or that its
// listeners' budget ended is held back: its new connections are closed at once, for a while
// that doubles each time it is held back again soon after.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include <QElapsedTimer>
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
        // Listener connections of an address that making room never goes below: this many, or
        // one per account signed in from it if more.
        std::int64_t listenerFloor = 2;
        // New connections of one address in each window; the one past them is held back.
        std::int64_t arrivalsPerWindow = 512;
        std::int64_t windowMs = 10000;
        // How long an address is held back the first time, and at most: each hold that begins
        // within longestHoldMs of the end of the last one is twice as long.
        std::int64_t firstHoldMs = 1000;
        std::int64_t longestHoldMs = 64000;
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
    // from the listener connections an address holds past what it needs).
    ListenerVerdict admitListener(const QObject* socket);
    // The account the listener connection is signed in to (empty: none), and whether it
    // follows a room.
    void setAccount(const QObject* socket, const std::string& uid);
    void setInRoom(const QObject* socket, bool inRoom);

    // New connections of peer are closed at once for a while (see Caps).
    void holdBack(const std::string& peer);
    [[nodiscard]] bool heldBack(const std::string& peer) const;

    // Lets go of every socket found closed (one whose end no signal told), and of the
    // windows and holds that have ended.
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
        bool inRoom = false;
        std::uint64_t order = 0; // of admission or of the last change of use
        Closer close;
    };
    struct Hold {
        std::int64_t untilMs = 0;
        std::int64_t lengthMs = 0;
    };
    struct Arrivals {
        std::int64_t startMs = 0;
        std::int64_t count = 0;
    };
    using Weight = std::function<std::int64_t(const Held&)>;
    // Closes the held connection that matches and costs others most (by use, then those
    // without an account, then those not in a room, then the heaviest by weight, the oldest);
    // the address it was of, or none when none matches.
    std::optional<std::string> closeOne(const std::function<bool(const Held&)>& matches, const Weight& weight);
    // The same for a newcomer of another address, which is then held back.
    bool makeRoom(const std::function<bool(const Held&)>& matches, const Weight& weight);
    // Per address, the listener connections it keeps whatever room is made.
    [[nodiscard]] std::map<std::string, std::int64_t> listenerNeeds() const;
    [[nodiscard]] bool refuse(const std::string& peer);
    void forget(std::map<const QObject*, Held>::iterator it);

    Caps _caps;
    std::map<const QObject*, Held> _held;
    KeyCounter _byPeer;
    KeyCounter _listenersByPeer;
    KeyCounter _listenersByAccount;
    std::unordered_map<std::string, Hold> _holds;
    std::unordered_map<std::string, Arrivals> _arrivals;
    QElapsedTimer _clock;
    std::uint64_t _order = 0;
};

} // namespace lumro::backend
