// A stream with one listener at a time: messages sent before anyone listens wait in order
// and are delivered once a listener subscribes. Delivery is asynchronous, a microtask like
// Broadcast's.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "app/platform/event_loop.h"
#include "app/platform/subscription.h"

namespace lumro {

template <class T>
class SingleSubscriptionStream {
    struct State {
        std::deque<T> pending;
        std::function<void(const T&)> listener;
        std::uint64_t generation = 0;
        bool closed = false;
        bool flushPosted = false;
    };

public:
    SingleSubscriptionStream() : _s(std::make_shared<State>()) {}
    SingleSubscriptionStream(const SingleSubscriptionStream&) = delete;
    SingleSubscriptionStream& operator=(const SingleSubscriptionStream&) = delete;
    ~SingleSubscriptionStream() { close(); }

    void send(T message)
    {
        if (_s->closed) {
            return;
        }
        _s->pending.push_back(std::move(message));
        scheduleFlush();
    }

    // Replaces an earlier listener; waiting messages go to the new one.
    [[nodiscard]] Subscription subscribe(std::function<void(const T&)> listener)
    {
        _s->listener = std::move(listener);
        const std::uint64_t generation = ++_s->generation;
        scheduleFlush();
        std::weak_ptr<State> weak = _s;
        return Subscription([weak, generation] {
            if (auto s = weak.lock(); s && s->generation == generation) {
                s->listener = {};
            }
        });
    }

    // Drops waiting messages and stops delivery at once.
    void close()
    {
        _s->closed = true;
        _s->pending.clear();
        _s->listener = {};
    }

    [[nodiscard]] bool isClosed() const { return _s->closed; }
    [[nodiscard]] std::size_t waiting() const { return _s->pending.size(); }

private:
    void scheduleFlush()
    {
        if (_s->flushPosted || !_s->listener || _s->pending.empty()) {
            return;
        }
        _s->flushPosted = true;
        std::weak_ptr<State> weak = _s;
        scheduleMicrotask([weak] {
            auto s = weak.lock();
            if (!s) {
                return;
            }
            s->flushPosted = false;
            while (!s->pending.empty() && s->listener) {
                T message = std::move(s->pending.front());
                s->pending.pop_front();
                auto listener = s->listener; // may unsubscribe itself
                listener(message);
            }
        });
    }

    std::shared_ptr<State> _s;
};

} // namespace lumro
