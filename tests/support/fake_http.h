// An HttpClient whose answers a test scripts; it records every request.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "app/platform/alive_token.h"
#include "app/platform/clock.h"
#include "app/platform/event_loop.h"
#include "app/platform/http_client.h"

namespace lumro::test {

class FakeHttpClient final : public HttpClient {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    FakeHttpClient() = default;
    FakeHttpClient(const FakeHttpClient&) = delete;
    FakeHttpClient& operator=(const FakeHttpClient&) = delete;
    ~FakeHttpClient() override { _alive.end(); }

    // Answers every request (after the queued answers are used up).
    void setHandler(Handler handler) { _handler = std::move(handler); }
    // Answers the next request with status and a JSON body (application/json; charset=utf-8).
    void enqueue(int status, const QByteArray& body,
        const QString& contentType = QStringLiteral("application/json; charset=utf-8"))
    {
        _queued.push_back(HttpResponse{status, body, contentType});
    }
    // Makes the next request fail without an answer.
    void enqueueFailure(const QString& message) { _failures.push_back(message); }
    // Makes every request wait until release() (to test overlap and time-outs). Released
    // requests go on as microtasks: a test drains the loop before it looks.
    void holdRequests(bool hold) { _hold = hold; }
    // Releases the held requests, in the order they were sent or the newest first. A held
    // request whose time-out passed (see useClock) reaches the handler now all the same, as a
    // request already on its way reaches a server after its sender gave up; its answer is lost.
    void release(bool newestFirst = false)
    {
        auto held = std::exchange(_held, {});
        if (newestFirst) {
            std::reverse(held.begin(), held.end());
        }
        for (Held& h : held) {
            if (!h.gate.isCompleted()) {
                h.gate.complete();
            } else if (_handler) {
                // After the continuations released before it, in release order.
                const auto alive = _alive.guard();
                scheduleMicrotask([this, alive, request = h.request] {
                    if (alive && _handler) {
                        _handler(request);
                    }
                });
            }
        }
    }
    // Held requests with a time-out fail with TimeoutException once it has passed on clock.
    void useClock(Clock& clock) { _clock = &clock; }
    // While set, every request fails at once with this message (a server that is down).
    void failAll(std::optional<QString> message) { _failAll = std::move(message); }
    int timedOut = 0;

    Task<HttpResponse> send(HttpRequest request) override
    {
        requests.push_back(request);
        if (_failAll) {
            throw Exception(_failAll->toStdString());
        }
        if (_hold) {
            Completer<void> gate;
            _held.push_back(Held{gate, request});
            const auto alive = _alive.guard();
            auto late = std::make_shared<bool>(false);
            TimerHandle timer;
            if (_clock && request.timeout) {
                timer = _clock->singleShot(*request.timeout, [gate, late]() mutable {
                    *late = true;
                    gate.complete();
                });
            }
            co_await gate;
            timer.cancel();
            if (!alive) {
                throw Exception("FakeHttpClient was destroyed");
            }
            if (*late) {
                ++timedOut;
                throw TimeoutException("HTTP request to " + request.url.toStdString() + " timed out");
            }
        }
        if (!_failures.empty()) {
            const QString message = _failures.front();
            _failures.pop_front();
            throw Exception(message);
        }
        if (!_queued.empty()) {
            HttpResponse r = _queued.front();
            _queued.pop_front();
            co_return r;
        }
        if (_handler) {
            co_return _handler(request);
        }
        co_return HttpResponse{404, "not found", QStringLiteral("text/plain")};
    }

    std::vector<HttpRequest> requests;

private:
    Handler _handler;
    std::deque<HttpResponse> _queued;
    std::deque<QString> _failures;
    struct Held {
        Completer<void> gate;
        HttpRequest request;
    };
    bool _hold = false;
    std::vector<Held> _held;
    Clock* _clock = nullptr;
    std::optional<QString> _failAll;
    AliveToken _alive;
};

} // namespace lumro::test
