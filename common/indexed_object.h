// The object type of Value: its members in the order they were added, as nlohmann's
// ordered_map keeps them, plus a hash index once an object has more than a few members, so
// that reading or building an object of n members costs time linear in n (ordered_map looks
// every key up by a scan, which made parsing an object of many keys quadratic).
//
// The index holds positions, not pointers, so it survives the vector's reallocation; the
// hash is keyed with a secret drawn at start, so no input can be made to collide on purpose.
// Const members never touch the index, so values may be read from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumro {

namespace indexed_object {

// SipHash-1-3 of the text under the process's secret key.
[[nodiscard]] std::uint64_t keyedHash(std::string_view text) noexcept;

} // namespace indexed_object

template <class Key, class T, class IgnoredLess = std::less<Key>, class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedObject : public std::vector<std::pair<const Key, T>, Allocator> {
    static_assert(std::is_convertible_v<const Key&, std::string_view>, "keys are texts");

public:
    using key_type = Key;
    using mapped_type = T;
    using Container = std::vector<std::pair<const Key, T>, Allocator>;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using size_type = typename Container::size_type;
    using value_type = typename Container::value_type;
    using key_compare = std::equal_to<>;

    // Objects up to this size are searched by a scan, as small ones are cheapest that way.
    static constexpr size_type scanUpTo = 16;

    IndexedObject() noexcept(noexcept(Container())) : Container{} {}
    explicit IndexedObject(const Allocator& alloc) : Container{alloc} {}
    template <class It>
    IndexedObject(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc}
    {
        insert(first, last);
    }
    IndexedObject(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container{alloc}
    {
        insert(init.begin(), init.end());
    }

    template <class K, class... Args>
    std::pair<iterator, bool> emplace(K&& key, Args&&... args)
    {
        const Probe p = probe(key);
        if (p.at != this->size()) {
            return {this->begin() + static_cast<std::ptrdiff_t>(p.at), false};
        }
        Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
            std::forward_as_tuple(std::forward<Args>(args)...));
        added(p.hash);
        return {std::prev(this->end()), true};
    }

    template <class K>
    T& operator[](K&& key)
    {
        return emplace(std::forward<K>(key)).first->second;
    }
    template <class K>
    const T& operator[](const K& key) const
    {
        return at(key);
    }

    template <class K>
    T& at(const K& key)
    {
        const auto it = find(key);
        if (it == this->end()) {
            throw std::out_of_range("key not found");
        }
        return it->second;
    }
    template <class K>
    const T& at(const K& key) const
    {
        const auto it = find(key);
        if (it == this->end()) {
            throw std::out_of_range("key not found");
        }
        return it->second;
    }

    template <class K>
    iterator find(const K& key)
    {
        return this->begin() + static_cast<std::ptrdiff_t>(position(key));
    }
    template <class K>
    const_iterator find(const K& key) const
    {
        return this->begin() + static_cast<std::ptrdiff_t>(position(key));
    }
    template <class K>
    size_type count(const K& key) const
    {
        return position(key) == this->size() ? 0 : 1;
    }

    template <class K, std::enable_if_t<!std::is_convertible_v<K, const_iterator>, int> = 0>
    size_type erase(const K& key)
    {
        const size_type at = position(key);
        if (at == this->size()) {
            return 0;
        }
        erase(this->begin() + static_cast<std::ptrdiff_t>(at));
        return 1;
    }
    iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
    iterator erase(iterator first, iterator last)
    {
        if (first == last) {
            return first;
        }
        const auto removed = std::distance(first, last);
        const auto offset = std::distance(this->begin(), first);
        // Keys are const, so the members after the gap are made again in place, as
        // ordered_map does.
        for (auto it = first; std::next(it, removed) != this->end(); ++it) {
            it->~value_type();
            new (&*it) value_type{std::move(*std::next(it, removed))};
        }
        Container::resize(this->size() - static_cast<size_type>(removed));
        reindex();
        return this->begin() + offset;
    }

    std::pair<iterator, bool> insert(value_type&& v) { return emplace(v.first, std::move(v.second)); }
    std::pair<iterator, bool> insert(const value_type& v) { return emplace(v.first, v.second); }
    template <class InputIt,
        class = std::enable_if_t<
            std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
    void insert(InputIt first, InputIt last)
    {
        for (auto it = first; it != last; ++it) {
            insert(*it);
        }
    }

    void clear() noexcept
    {
        Container::clear();
        _slots.clear();
    }

    // The vector's own ways of adding or dropping members would pass the index by.
    void push_back(const value_type&) = delete;
    void pop_back() = delete;
    void resize(size_type) = delete;
    void swap(Container&) = delete;
    template <class... A>
    void emplace_back(A&&...) = delete;
    template <class... A>
    void assign(A&&...) = delete;

private:
    [[nodiscard]] std::string_view keyAt(size_type at) const { return Container::operator[](at).first; }

    // A member's position (size() when there is none) and, while the index is on, the key's hash.
    struct Probe {
        size_type at;
        std::uint32_t hash;
    };
    template <class K>
    [[nodiscard]] Probe probe(const K& key) const
    {
        const std::string_view wanted(key);
        if (_slots.empty()) {
            for (size_type i = 0; i < this->size(); ++i) {
                if (keyAt(i) == wanted) {
                    return {i, 0};
                }
            }
            return {this->size(), 0};
        }
        const auto hash = static_cast<std::uint32_t>(indexed_object::keyedHash(wanted));
        const std::size_t mask = _slots.size() - 1;
        for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
            const std::uint64_t slot = _slots[s];
            if (slot == 0) {
                return {this->size(), hash};
            }
            if (static_cast<std::uint32_t>(slot >> 32) == hash && keyAt(positionIn(slot)) == wanted) {
                return {positionIn(slot), hash};
            }
        }
    }
    template <class K>
    [[nodiscard]] size_type position(const K& key) const
    {
        return probe(key).at;
    }

    static size_type positionIn(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }

    // The last member was just added; hash is its key's while the index is on.
    void added(std::uint32_t hash)
    {
        if (_slots.empty()) {
            if (this->size() > scanUpTo) {
                reindex();
            }
            return;
        }
        if (this->size() * 2 > _slots.size()) {
            grow();
        }
        place(hash, this->size() - 1);
    }
    void place(std::uint32_t hash, size_type at)
    {
        const std::size_t mask = _slots.size() - 1;
        std::size_t s = hash & mask;
        while (_slots[s] != 0) {
            s = (s + 1) & mask;
        }
        _slots[s] = (std::uint64_t{hash} << 32) | static_cast<std::uint32_t>(at + 1);
    }
    // A table twice as large, from the hashes the slots keep.
    void grow()
    {
        std::vector<std::uint64_t> old(_slots.size() * 2, 0);
        old.swap(_slots);
        for (const std::uint64_t slot : old) {
            if (slot != 0) {
                place(static_cast<std::uint32_t>(slot >> 32), positionIn(slot));
            }
        }
    }
    // The index made again from the keys (after members were dropped).
    void reindex()
    {
        _slots.clear();
        if (this->size() <= scanUpTo) {
            return;
        }
        std::size_t capacity = 64;
        while (capacity < this->size() * 2) {
            capacity *= 2;
        }
        _slots.assign(capacity, 0);
        for (size_type i = 0; i < this->size(); ++i) {
            place(static_cast<std::uint32_t>(indexed_object::keyedHash(keyAt(i))), i);
        }
    }

    // The hash's low 32 bits and the position + 1 of each member (0: empty), found by the
    // hash, linear probing; at most half full.
    std::vector<std::uint64_t> _slots;
};

} // namespace lumro
