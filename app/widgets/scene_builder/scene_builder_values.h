// The value-list test the scene builder's files share.
#pragma once

#include <algorithm>
#include <vector>

namespace lumro::scene_builder_values {

template <class T>
bool contains(const std::vector<T>& values, const T& value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

} // namespace lumro::scene_builder_values
