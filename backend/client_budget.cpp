/*
 * Adds up usage per key in fixed windows and compares the sums with the share; a window past its
 * end counts for nothing, whether or not sweep has erased it yet.
 */
#include "backend/client_budget.h"

#include <iterator>

namespace lumro::backend {

bool ClientBudget::charge(const std::string& key, const Use& use, std::int64_t nowMs)
{
    Window& w = _windows[key];
    if (nowMs - w.startMs >= _windowMs) {
        w = Window{nowMs, {}};
    }
    // Added before the comparison, so a charge that returns false still counts.
    w.used.messages += use.messages;
    w.used.bytesIn += use.bytesIn;
    w.used.bytesOut += use.bytesOut;
    return !past(w.used);
}

bool ClientBudget::over(const std::string& key, std::int64_t nowMs) const
{
    const auto it = _windows.find(key);
    return it != _windows.end() && nowMs - it->second.startMs < _windowMs && past(it->second.used);
}

void ClientBudget::sweep(std::int64_t nowMs)
{
    for (auto it = _windows.begin(); it != _windows.end();) {
        it = nowMs - it->second.startMs >= _windowMs ? _windows.erase(it) : std::next(it);
    }
}

bool ClientBudget::past(const Use& used) const
{
    // Strictly greater: using exactly the share is still within it.
    return used.messages > _share.messages || used.bytesIn > _share.bytesIn || used.bytesOut > _share.bytesOut;
}

} // namespace lumro::backend
