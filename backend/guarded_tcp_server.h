// The TCP side of BackendServer: accepts connections as ConnectionAdmission lets them in,
// watches each while its requests arrive (bytes, deadlines) and while its answers go out
// (AnswerQueue, SendProgress), and pauses accepting while open files run short.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHttpServerResponder>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>

#include "backend/answer_queue.h"
#include "backend/connection_admission.h"
#include "backend/handshake_gate.h"
#include "backend/http_types.h"
#include "backend/key_counter.h"
#include "backend/send_progress.h"

namespace lumro::backend {

// The client a peer address stands for in per-address limits: an IPv4 address (also one
// mapped into IPv6) as it is, an IPv6 address by its /64 network, which one client holds whole.
[[nodiscard]] std::string peerKey(const QHostAddress& address);

// What connections may hold of the server: their number, their requests before they are
// whole and their answers before the client takes them.
struct ConnectionLimits {
    qint64 requestBytes = 0; // one request's line, headers and body; 0: the body limit plus 64 KiB
    // Bytes of requests not yet whole, of one peer address and of all together; a connection
    // whose bytes go past either is dropped.
    qint64 unfinishedPerPeer = 8 * 1024 * 1024;
    qint64 unfinishedTotal = 64 * 1024 * 1024;
    int requestMs = 30000; // from a request's first byte to its last
    int idleMs = 60000;    // without a request under way or an answer going out
    // Open connections (listeners among them) of one peer address and of all together. The
    // total is lowered to 3/4 of the open-file limit less 64, and the share of an address then
    // to a tenth of the total (at least 16). At either, room is made (ConnectionAdmission).
    int connectionsPerPeer = 256;
    int connectionsTotal = 4096;
    // From accepting a connection (its TLS handshake included), and from a request's first
    // byte, to the end of the request line.
    int requestLineMs = 10000;
    // TLS handshakes under way at once, of one address and of all together (an address with
    // none under way starts one whatever the others hold), and from its start to its end; the
    // others wait their turn (HandshakeGate), the wait counted in requestLineMs.
    int handshakesPerPeer = 8;
    int handshakesTotal = 32;
    int handshakeMs = 5000;
    // While bytes of a connection's answers (or listener messages) wait, its client takes at
    // least minTakenBytes of them in each stalledMs, or all of them if fewer; a stored file
    // going out (which holds at most two of its 64 KiB chunks) needs a byte in each
    // streamStalledMs: a player that pauses stops reading.
    int stalledMs = 10000;
    qint64 minTakenBytes = 16 * 1024;
    int streamStalledMs = 300000;
    // Answers of one connection's requests waiting behind the one going out, and the bytes of
    // all its answers not yet taken (the one going out and what its socket holds included); a
    // connection past either is dropped.
    int waitingAnswers = 16;
    qint64 waitingAnswerBytes = 16 * 1024 * 1024;
    // Listener connections of one peer address, with or without an account, and of everyone.
    std::size_t listenersPerPeer = 96;
    std::size_t listenersTotal = 1024;
    // Listener connections an address keeps when room is made for others: this many, or one
    // per account signed in from it if more.
    std::size_t listenerFloor = 2;
    // What one listener connection may send in each window of rateWindowMs (frames of every
    // kind counted as bytes, and one message each, pings included); past either it is
    // dropped.
    int rateWindowMs = 10000;
    qint64 listenerBytesPerWindow = 1024 * 1024;
    int listenerMessagesPerWindow = 512;
    // The same for all listener connections of one peer address together, and of one account,
    // however many there are and however often they reconnect; with the bytes their own
    // messages make the server send (first snapshots, answers). The connection that goes past
    // one of them is dropped, as is every other one that sends while it is past.
    int addressMessagesPerWindow = 1024;
    qint64 addressBytesInPerWindow = 4 * 1024 * 1024;
    qint64 addressBytesOutPerWindow = 16 * 1024 * 1024;
    int accountMessagesPerWindow = 512;
    qint64 accountBytesInPerWindow = 2 * 1024 * 1024;
    qint64 accountBytesOutPerWindow = 8 * 1024 * 1024;
    // New connections of one peer address in each window of rateWindowMs. An address past it,
    // refused at a bound, dropped for sending too much or whose connection was closed to make
    // room for others is held back: its new connections are closed at once for holdMs, twice
    // as long for each hold that begins within longestHoldMs of the end of the last one.
    int arrivalsPerWindow = 512;
    int holdMs = 1000;
    int longestHoldMs = 64000;
};

class GuardedTcpServer : public QTcpServer {
public:
    GuardedTcpServer(const ConnectionLimits& limits, std::optional<QSslConfiguration> tls, QObject* parent);

    // The request on socket was read whole: it is being served, or handed to the listener
    // WebSocket (which has limits of its own; the connection stays counted).
    void requestRead(QTcpSocket* socket, bool upgraded);
    // Keeps the answer's place among those of the connection's earlier requests; null when the
    // connection is gone or was dropped for holding too many.
    std::optional<std::uint64_t> expectAnswer(QTcpSocket* socket, QHttpServerResponder responder);
    void answer(QTcpSocket* socket, std::uint64_t ticket, HttpResponse response);

    [[nodiscard]] ConnectionAdmission& admission() { return _admission; }
    [[nodiscard]] const ConnectionLimits& limits() const { return _limits; }

protected:
    void incomingConnection(qintptr handle) override;

private:
    // Descriptors kept free of connections, and connections closed between two returns of
    // freed memory to the system.
    static constexpr qintptr fdReserve = 64;
    static constexpr int trimAfterClosed = 256;

    // Where the request under way begins and ends, read from the bytes as they come: its line
    // and headers up to the blank line, then Content-Length bytes of body.
    struct RequestScan {
        enum class Phase { Between, Head, Body, Unknown };
        Phase phase = Phase::Between;
        std::string head;   // of the request under way, up to its blank line
        qint64 bodyLeft = 0;
        qint64 bytes = 0;   // of the request under way
        bool lineSeen = false;
        qint64 startMs = 0;
        std::uint64_t ended = 0; // requests whose end was seen
    };
    // Of a TLS connection: waiting for its turn, under way, or done (and of a plain one).
    enum class Handshake { Done, Waiting, UnderWay };
    struct Watched {
        explicit Watched(QTcpSocket* s) : socket(s), answers(s) {}
        QTcpSocket* socket;
        std::string peer;
        Handshake handshake = Handshake::Done;
        qint64 handshakeMs = 0; // when it started
        RequestScan scan;
        std::uint64_t read = 0; // requests the HTTP server read whole
        qint64 acceptedMs = 0;
        qint64 activeMs = 0; // of its last byte in or out
        AnswerQueue answers;
        SendProgress progress;
    };

    QTcpSocket* makeSocket(qintptr handle);
    // Hands the connection to the HTTP server.
    void serve(QTcpSocket* socket);
    // Starts the handshakes whose turn came, once in a turn of the loop however many ended in it.
    void startHandshakesSoon();
    void startHandshakes();
    void handshakeEnded(QTcpSocket* socket);
    void watch(QTcpSocket* socket, const std::string& peer);
    void received(QTcpSocket* socket);
    // Follows the request boundaries through a chunk; the bytes that belong to requests under way.
    void scan(Watched& w, const QByteArray& chunk);
    void endRequest(Watched& w);
    void answered(QTcpSocket* socket);
    // Writes what is ready; false when the connection was dropped.
    bool pump(Watched& w);
    void updateUse(const Watched& w);
    void pause();
    void resume();
    void sweep();
    void forget(const QObject* socket);
    void drop(QTcpSocket* socket, const char* why);

    ConnectionLimits _limits;
    std::optional<QSslConfiguration> _tls;
    ConnectionAdmission _admission;
    HandshakeGate _handshakes;
    bool _handshakesDue = false;
    std::map<const QObject*, Watched> _watched;
    KeyCounter _unfinishedByPeer;
    qintptr _fdCeiling = 0; // 0: no open-file limit
    qint64 _refused = 0;
    int _closedSinceTrim = 0;
    bool _paused = false;
    QElapsedTimer _clock;
    QTimer _sweep;
    QTimer _resume;
};

} // namespace lumro::backend
