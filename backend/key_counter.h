// A count per key (a client address, an account) and their sum, for the per-client limits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace lumro::backend {

class KeyCounter {
public:
    // Adds n to the key's count; the new count.
    std::int64_t add(const std::string& key, std::int64_t n = 1)
    {
        _total += n;
        return _counts[key] += n;
    }
    // Takes n from the key's count (never below 0); a key at 0 is forgotten.
    void remove(const std::string& key, std::int64_t n = 1)
    {
        const auto it = _counts.find(key);
        if (it == _counts.end()) {
            return;
        }
        const std::int64_t taken = std::min(n, it->second);
        _total -= taken;
        if ((it->second -= taken) <= 0) {
            _counts.erase(it);
        }
    }
    [[nodiscard]] std::int64_t of(const std::string& key) const
    {
        const auto it = _counts.find(key);
        return it == _counts.end() ? 0 : it->second;
    }
    [[nodiscard]] std::int64_t total() const { return _total; }
    // The key with the largest count (the first of those in key order), if any.
    [[nodiscard]] std::optional<std::pair<std::string, std::int64_t>> heaviest() const
    {
        std::optional<std::pair<std::string, std::int64_t>> most;
        for (const auto& [key, n] : _counts) {
            if (!most || n > most->second) {
                most.emplace(key, n);
            }
        }
        return most;
    }

private:
    std::map<std::string, std::int64_t> _counts;
    std::int64_t _total = 0;
};

} // namespace lumro::backend
