// A handle on a registered listener. Cancelling (or destroying) it removes the listener;
// it is safe to outlive the source it was taken from.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace lumro {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription(Subscription&& other) noexcept : _cancel(std::exchange(other._cancel, {})) {}
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other) {
            cancel();
            _cancel = std::exchange(other._cancel, {});
        }
        return *this;
    }
    ~Subscription() { cancel(); }

    void cancel()
    {
        if (auto c = std::exchange(_cancel, {})) {
            c();
        }
    }
    [[nodiscard]] bool isActive() const { return static_cast<bool>(_cancel); }

private:
    std::function<void()> _cancel;
};

namespace detail {

// Listeners in the order they were added. Removal during a notification is honoured at
// once; listeners added during a notification are first called on the next one.
template <class... Args>
class ListenerList : public std::enable_shared_from_this<ListenerList<Args...>> {
public:
    using Fn = std::function<void(const Args&...)>;

    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Fn> fn;
    };

    Subscription add(Fn fn)
    {
        const std::uint64_t id = ++_nextId;
        _entries.push_back(Entry{id, std::make_shared<Fn>(std::move(fn))});
        std::weak_ptr<ListenerList> weak = this->shared_from_this();
        return Subscription([weak, id] {
            if (auto self = weak.lock()) {
                self->remove(id);
            }
        });
    }

    void remove(std::uint64_t id)
    {
        std::erase_if(_entries, [id](const Entry& e) { return e.id == id; });
    }

    [[nodiscard]] bool contains(std::uint64_t id) const
    {
        for (const auto& e : _entries) {
            if (e.id == id) {
                return true;
            }
        }
        return false;
    }

    // Calls each listener registered now (and still registered when its turn comes).
    void notify(const Args&... args) { notifyUpTo(_nextId, args...); }

    // Only listeners whose id is at most maxId (those present at some earlier moment).
    void notifyUpTo(std::uint64_t maxId, const Args&... args)
    {
        const std::vector<Entry> snapshot = _entries;
        for (const auto& e : snapshot) {
            if (e.id <= maxId && contains(e.id)) {
                (*e.fn)(args...);
            }
        }
    }

    void clear() { _entries.clear(); }
    [[nodiscard]] std::size_t size() const { return _entries.size(); }
    [[nodiscard]] std::uint64_t lastId() const { return _nextId; }

private:
    std::vector<Entry> _entries;
    std::uint64_t _nextId = 0;
};

} // namespace detail
} // namespace lumro
