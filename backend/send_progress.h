// Whether the peer of a connection takes what the server holds for it, judged by what the peer
// acknowledged (the system's count of the connection), not by what the system took from the
// server: a client that stops reading fills its own buffers first, and the system goes on
// taking a few bytes after that. Answers, files going out and listener messages are all
// judged by this one check.
#pragma once

#include <QtGlobal>

class QTcpSocket;

namespace lumro::backend {

// What the socket holds that its peer has not taken: with TLS also the bytes already encrypted.
[[nodiscard]] qint64 unsentBytes(const QTcpSocket* socket);
// What the system holds of the socket's bytes that the peer has not acknowledged yet.
[[nodiscard]] qint64 systemQueued(const QTcpSocket* socket);
// The bytes the peer has acknowledged, and those it has sent, since the connection began
// (with TLS counted encrypted); 0 when the system does not tell.
[[nodiscard]] qint64 bytesAcknowledged(const QTcpSocket* socket);
[[nodiscard]] qint64 bytesReceived(const QTcpSocket* socket);

class SendProgress {
public:
    // While bytes wait for the peer, it must take minBytes of them (or all that waited, if
    // fewer) within windowMs, and again within windowMs of that, and so on.
    struct Rule {
        int windowMs = 10000;
        qint64 minBytes = 1;
    };

    // Looks at the connection now; held: bytes waiting for it outside its socket (answers not
    // yet written, listener messages). True when the peer has taken too little for too long.
    bool stalled(const QTcpSocket* socket, qint64 held, qint64 nowMs, Rule rule);

private:
    qint64 _markMs = -1; // when the peer last took its share; none while nothing waits
    qint64 _ackedAtMark = 0;
    qint64 _waitingAtMark = 0;
};

} // namespace lumro::backend
