/*
 * Measures what a TCP connection still holds for its peer and decides whether the peer has stopped
 * taking it. SendProgress adds the bytes waiting outside the socket, in Qt and in the system, and
 * compares the acknowledged count with the one at its last mark. It judges only when called, and
 * the mark belongs to one connection, so each connection needs its own object.
 */
#include "backend/send_progress.h"

#include <algorithm>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <QSslSocket>
#include <QTcpSocket>

namespace lumro::backend {

namespace {

// Callers pass info zeroed, so fields that an older system does not fill in read as 0.
bool tcpInfo(const QTcpSocket* socket, tcp_info& info)
{
    const qintptr fd = socket->socketDescriptor();
    socklen_t length = sizeof(info);
    return fd >= 0 && ::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &length) == 0;
}

} // namespace

qint64 unsentBytes(const QTcpSocket* socket)
{
    const auto* secure = qobject_cast<const QSslSocket*>(socket);
    return socket->bytesToWrite() + (secure ? secure->encryptedBytesToWrite() : 0);
}

qint64 systemQueued(const QTcpSocket* socket)
{
    int queued = 0;
    const qintptr fd = socket->socketDescriptor();
    return fd >= 0 && ::ioctl(static_cast<int>(fd), SIOCOUTQ, &queued) == 0 ? queued : 0;
}

qint64 bytesAcknowledged(const QTcpSocket* socket)
{
    tcp_info info{};
    return tcpInfo(socket, info) ? static_cast<qint64>(info.tcpi_bytes_acked) : 0;
}

qint64 bytesReceived(const QTcpSocket* socket)
{
    tcp_info info{};
    return tcpInfo(socket, info) ? static_cast<qint64>(info.tcpi_bytes_received) : 0;
}

bool SendProgress::stalled(const QTcpSocket* socket, qint64 held, qint64 nowMs, Rule rule)
{
    const qint64 waiting = held + unsentBytes(socket) + systemQueued(socket);
    if (waiting <= 0) {
        // Idle time must not count against the peer, so the next waiting bytes start a new window.
        _markMs = -1;
        return false;
    }
    const qint64 acked = bytesAcknowledged(socket);
    // The clock starts again each time the peer has taken its share of what waited.
    if (_markMs < 0 || acked - _ackedAtMark >= std::min(rule.minBytes, _waitingAtMark)) {
        // With minBytes 1000 but only 300 waiting at the mark, 300 acknowledged bytes are enough
        // to get here.
        _markMs = nowMs;
        _ackedAtMark = acked;
        _waitingAtMark = waiting;
        return false;
    }
    return nowMs - _markMs > rule.windowMs;
}

} // namespace lumro::backend
