// The service code a call fails with, for tests that check failures by their code.
#pragma once

#include <functional>
#include <string>

#include "app/platform/exception.h"

namespace lumro::test {

// The ServiceException's code, or "no error" when fn returns normally.
inline std::string codeOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const ServiceException& e) {
        return e.code();
    }
    return "no error";
}

} // namespace lumro::test
