// Holds exactly one of two values.
#pragma once

#include <optional>
#include <variant>

namespace lumro {

// Wraps a two-way std::variant and picks the side by position, not by type, so both sides may have
// the same type: for Either<int, int>, makeRight(5) gives an empty left() and a right() of 5. The
// getters return copies and leave the held value in place.
template <class L, class R>
class Either {
public:
    static Either makeLeft(L value) { return Either(std::in_place_index<0>, std::move(value)); }
    static Either makeRight(R value) { return Either(std::in_place_index<1>, std::move(value)); }

    [[nodiscard]] std::optional<L> left() const
    {
        return _v.index() == 0 ? std::optional<L>(std::get<0>(_v)) : std::nullopt;
    }
    [[nodiscard]] std::optional<R> right() const
    {
        return _v.index() == 1 ? std::optional<R>(std::get<1>(_v)) : std::nullopt;
    }
    [[nodiscard]] bool isLeft() const { return _v.index() == 0; }
    [[nodiscard]] bool isRight() const { return _v.index() == 1; }
    bool operator==(const Either&) const = default;

private:
    template <std::size_t I, class V>
    Either(std::in_place_index_t<I> tag, V&& value) : _v(tag, std::forward<V>(value))
    {
    }
    std::variant<L, R> _v;
};

} // namespace lumro
