// A broadcast stream: every message goes to every subscriber, in the order sent, always
// asynchronously (after the sender's current step, never inside send): each message is a
// microtask, in one order with completed futures' continuations. A message reaches the
// subscribers registered when it was sent that are still registered at delivery.
#pragma once

#include <memory>

#include "app/platform/event_loop.h"
#include "app/platform/subscription.h"

namespace lumro {

template <class T>
class Broadcast {
public:
    using Listener = std::function<void(const T&)>;

    Broadcast() : _listeners(std::make_shared<detail::ListenerList<T>>()) {}
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() { close(); }

    void send(T message)
    {
        if (_closed) {
            return;
        }
        std::weak_ptr<detail::ListenerList<T>> weak = _listeners;
        const std::uint64_t upTo = _listeners->lastId();
        scheduleMicrotask([weak, upTo, message = std::move(message)] {
            if (auto listeners = weak.lock()) {
                listeners->notifyUpTo(upTo, message);
            }
        });
    }

    [[nodiscard]] Subscription subscribe(Listener listener) { return _listeners->add(std::move(listener)); }

    // Stops delivery at once, including messages sent but not yet delivered.
    void close()
    {
        _closed = true;
        _listeners->clear();
    }

    [[nodiscard]] bool isClosed() const { return _closed; }
    [[nodiscard]] std::size_t subscriberCount() const { return _listeners->size(); }

private:
    std::shared_ptr<detail::ListenerList<T>> _listeners;
    bool _closed = false;
};

} // namespace lumro
