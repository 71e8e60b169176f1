// An HttpClient whose answers a test scripts; it records every request.
#pragma once

#include <deque>
#include <functional>

#include "app/platform/alive_token.h"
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
    void release()
    {
        auto held = std::exchange(_held, {});
        for (auto& c : held) {
            c.complete();
        }
    }

    Task<HttpResponse> send(HttpRequest request) override
    {
        requests.push_back(request);
        if (_hold) {
            Completer<void> gate;
            _held.push_back(gate);
            const auto alive = _alive.guard();
            co_await gate;
            if (!alive) {
                throw Exception("FakeHttpClient was destroyed");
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
    bool _hold = false;
    std::vector<Completer<void>> _held;
    AliveToken _alive;
};

} // namespace lumro::test
