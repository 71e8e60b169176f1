/*
 * Sends answers in request order although they may become ready in any order. expect reserves a
 * place, fill supplies the response, and pump writes from the front until an answer is missing or
 * the socket is full, so it has to be called again after a fill and as the socket drains.
 */
#include "backend/answer_queue.h"

#include <algorithm>

#include <QTcpSocket>

#include "backend/send_progress.h"

namespace lumro::backend {

std::uint64_t AnswerQueue::expect(QHttpServerResponder responder)
{
    const std::uint64_t ticket = _nextTicket++;
    _answers.push_back(Answer{ticket, std::make_unique<QHttpServerResponder>(std::move(responder)), std::nullopt});
    return ticket;
}

bool AnswerQueue::fill(std::uint64_t ticket, HttpResponse response)
{
    const auto a = std::find_if(_answers.begin(), _answers.end(), [&](const Answer& x) { return x.ticket == ticket; });
    // Also false for a ticket already filled, so a second response neither replaces the first nor
    // counts twice.
    if (a == _answers.end() || a->response) {
        return false;
    }
    // Counted before the move, which may leave the body empty.
    _heldBytes += response.body.size();
    a->response = std::move(response);
    return true;
}

bool AnswerQueue::start(Answer& a)
{
    a.started = true;
    HttpResponse& r = *a.response;
    a.responder->writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(r.status));
    bool hasLength = false;
    for (const auto& [name, value] : r.headers) {
        hasLength = hasLength || name == "Content-Length";
        a.responder->writeHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    if (!hasLength) {
        a.responder->writeHeader("Content-Length", QByteArray::number(r.stream ? r.streamLength : r.body.size()));
    }
    if (r.stream && r.streamLength > 0) {
        _stream = r.stream();
        _streamLeft = r.streamLength;
        // The headers have already promised a length that cannot be delivered, so the connection
        // has to end.
        if (!_stream) {
            return false;
        }
    }
    a.responder->writeBody(QByteArray()); // the end of the headers
    return true;
}

const char* AnswerQueue::pump()
{
    while (!_answers.empty()) {
        Answer& a = _answers.front();
        // A later answer waits here even when ready: with ticket 1 filled and ticket 0 not,
        // nothing is written.
        if (!a.response || unsentBytes(_socket) >= socketHighWater) {
            return nullptr;
        }
        if (!a.started && !start(a)) {
            return "Dropping a connection: a stored file to send could no longer be read";
        }
        if (_stream) {
            // Read from the file only while the socket holds less than a chunk of it.
            while (_streamLeft > 0 && unsentBytes(_socket) < slice) {
                const QByteArray chunk = _stream->read(std::min(slice, _streamLeft));
                // The file gave less than the announced length.
                if (chunk.isEmpty()) {
                    return "Dropping a connection: a stored file going out could no longer be read";
                }
                a.responder->writeBody(chunk);
                _streamLeft -= chunk.size();
            }
            if (_streamLeft > 0) {
                return nullptr;
            }
            _stream.reset();
        } else {
            const QByteArray& body = a.response->body;
            while (a.written < body.size() && unsentBytes(_socket) < socketHighWater) {
                // A body of 150 KiB goes out as 64, 64 and 22 KiB, pausing whenever the socket
                // reaches its mark; written keeps the place for the next pump.
                const qint64 n = std::min(slice, body.size() - a.written);
                a.responder->writeBody(body.constData() + a.written, n);
                a.written += n;
                _heldBytes -= n;
            }
            if (a.written < body.size()) {
                return nullptr;
            }
        }
        _answers.pop_front();
    }
    return nullptr;
}

} // namespace lumro::backend
