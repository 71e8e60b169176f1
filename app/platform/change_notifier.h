// Base of the screens' stores: listeners are told, synchronously and in the order they were
// added, whenever the store says it changed. dispose() drops them for good.
#pragma once

#include <functional>
#include <memory>

#include "app/platform/subscription.h"

namespace lumro {

class ChangeNotifier {
public:
    ChangeNotifier() = default;
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;
    virtual ~ChangeNotifier() = default;

    [[nodiscard]] Subscription addListener(std::function<void()> listener) { return _listeners->add(std::move(listener)); }

    void notifyListeners()
    {
        if (!_disposed) {
            _listeners->notify();
        }
    }

    virtual void dispose()
    {
        _disposed = true;
        _listeners->clear();
    }

    [[nodiscard]] bool isDisposed() const { return _disposed; }
    [[nodiscard]] std::size_t listenerCount() const { return _listeners->size(); }

private:
    std::shared_ptr<detail::ListenerList<>> _listeners = std::make_shared<detail::ListenerList<>>();
    bool _disposed = false;
};

} // namespace lumro
