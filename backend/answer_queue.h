// One connection's answers, written in the order of its requests as its client takes them: a
// body a slice at a time and a stored file a chunk at a time while the socket holds little, so
// that the socket never holds much more than one slice beyond its high-water mark. What the
// answers hold (bodies served and not yet written, the one going out included) is counted
// against the connection's bound.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <QHttpServerResponder>

#include "backend/http_types.h"

class QTcpSocket;

namespace lumro::backend {

class AnswerQueue {
public:
    // What the socket may hold of answers before the next slice waits, and the size of a slice
    // (of a body, or of a stored file read as it goes out).
    static constexpr qint64 socketHighWater = 256 * 1024;
    static constexpr qint64 slice = 64 * 1024;

    explicit AnswerQueue(QTcpSocket* socket) : _socket(socket) {}

    // Keeps the answer's place behind those of the connection's earlier requests.
    std::uint64_t expect(QHttpServerResponder responder);
    // The answer of a ticket is ready; false when there is no such ticket.
    bool fill(std::uint64_t ticket, HttpResponse response);
    // Writes what is ready, in order, as far as the socket takes it; null, or why the
    // connection must end (a stored file that could no longer be read).
    [[nodiscard]] const char* pump();

    [[nodiscard]] std::size_t size() const { return _answers.size(); }
    [[nodiscard]] bool empty() const { return _answers.empty(); }
    // Bytes of answers served and not yet written, the one going out included.
    [[nodiscard]] qint64 heldBytes() const { return _heldBytes; }
    // A stored file is going out (which holds little, so may wait longer for its client).
    [[nodiscard]] bool streaming() const { return _stream != nullptr; }

private:
    struct Answer {
        std::uint64_t ticket = 0;
        std::unique_ptr<QHttpServerResponder> responder;
        std::optional<HttpResponse> response; // none while it is being served
        bool started = false;                 // its status line and headers went out
        qint64 written = 0;                   // of its body
    };

    // The front answer's status line and headers; false when its stored file cannot be read.
    bool start(Answer& a);

    QTcpSocket* _socket;
    std::deque<Answer> _answers;
    std::uint64_t _nextTicket = 0;
    qint64 _heldBytes = 0;
    std::unique_ptr<QIODevice> _stream; // the front answer's file, going out
    qint64 _streamLeft = 0;
};

} // namespace lumro::backend
