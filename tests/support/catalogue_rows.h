// A catalogue row's flags: each named column set to true.
#pragma once

#include <initializer_list>

#include "common/value.h"

namespace lumro::test {

inline Value row(std::initializer_list<const char*> columns)
{
    Value r = Value::object();
    for (const char* c : columns) {
        r[c] = true;
    }
    return r;
}

} // namespace lumro::test
