// A value holder whose listeners are told synchronously, in the order they were added,
// whenever it is set to a value that is not equal to the one it holds.
//
// Equality: texts, numbers, booleans, enumerations and records with their own operator==
// compare by value. Lists and maps (any container but a text) and records without an
// operator== compare by identity: a value set from outside is always a newly built one,
// so setting one always notifies. A std::shared_ptr compares by the pointer it holds.
#pragma once

#include <concepts>
#include <memory>
#include <ranges>
#include <string>
#include <type_traits>

#include <QByteArray>
#include <QString>

#include "app/platform/subscription.h"

namespace lumro {
namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {
};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {
};

template <class T>
constexpr bool isTextLike = std::is_same_v<T, QString> || std::is_same_v<T, std::string> || std::is_same_v<T, QByteArray>;

template <class T>
bool observableEquals(const T& a, const T& b)
{
    if constexpr (IsSharedPtr<T>::value) {
        return a.get() == b.get();
    } else if constexpr (isTextLike<T>) {
        return a == b;
    } else if constexpr (std::ranges::range<T>) {
        return false; // identity: every set value is a new container
    } else if constexpr (std::equality_comparable<T>) {
        return a == b;
    } else {
        return false;
    }
}

} // namespace detail

template <class T>
class Observable {
public:
    using Listener = std::function<void(const T&)>;

    explicit Observable(T initial = T{})
        : _value(std::move(initial)), _listeners(std::make_shared<detail::ListenerList<T>>())
    {
    }
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    [[nodiscard]] const T& value() const { return _value; }

    // Stores v; when it differs from the held value, tells every listener.
    void set(T v)
    {
        if (detail::observableEquals(_value, v)) {
            return;
        }
        _value = std::move(v);
        const T copy = _value; // a listener may set again while others still read
        _listeners->notify(copy);
    }

    // Tells every listener the held value without a change (a forced rebuild).
    void notifyListeners()
    {
        const T copy = _value;
        _listeners->notify(copy);
    }

    [[nodiscard]] Subscription listen(Listener listener) { return _listeners->add(std::move(listener)); }

    // Drops every listener; the value stays readable.
    void dispose() { _listeners->clear(); }

    [[nodiscard]] std::size_t listenerCount() const { return _listeners->size(); }

private:
    T _value;
    std::shared_ptr<detail::ListenerList<T>> _listeners;
};

} // namespace lumro
