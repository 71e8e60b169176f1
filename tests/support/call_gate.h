// Lets a test decide when a fake's asynchronous calls complete or fail, per method name.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QString>

#include "app/platform/async.h"

namespace lumro::test {

class CallGate {
public:
    CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;
    ~CallGate() { *_alive = false; }

    // Later calls of method wait until release(method) (or forever, for a hanging call).
    void hold(const QString& method)
    {
        if (!_held.contains(method)) {
            _held[method] = std::make_shared<Completer<void>>();
        }
    }
    // Lets every waiting call of method go on (as microtasks: drain the loop before looking);
    // later calls no longer wait.
    void release(const QString& method)
    {
        auto it = _held.find(method);
        if (it == _held.end()) {
            return;
        }
        auto completer = it->second;
        _held.erase(it);
        completer->complete();
    }
    [[nodiscard]] bool isHeld(const QString& method) const { return _held.contains(method); }

    // The next call of method fails with Exception(message).
    void failNext(const QString& method, QString message) { _failures[method] = std::move(message); }

    // Awaited by the fake at the start of each call: waits while held, then throws a failure.
    Task<> pass(QString method)
    {
        if (auto it = _held.find(method); it != _held.end()) {
            auto completer = it->second;
            const auto alive = _alive;
            co_await *completer;
            if (!*alive) {
                throw Exception("the fake was destroyed");
            }
        }
        if (auto it = _failures.find(method); it != _failures.end()) {
            const QString message = it->second;
            _failures.erase(it);
            throw Exception(message);
        }
    }

private:
    std::map<QString, std::shared_ptr<Completer<void>>> _held;
    std::map<QString, QString> _failures;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace lumro::test
