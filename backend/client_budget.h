// What one client (a peer address, an account) may make the server take in and send out in
// each window of time, counted over all of its connections together, so that a client that
// reconnects brings no new share with it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace lumro::backend {

class ClientBudget {
public:
    // What a client uses; as a share, what it may use in one window.
    struct Use {
        std::int64_t messages = 0; // frames of every kind, pings among them
        std::int64_t bytesIn = 0;
        std::int64_t bytesOut = 0; // what its own messages make the server send
    };

    ClientBudget(Use share, std::int64_t windowMs) : _share(share), _windowMs(windowMs) {}

    // Counts what key used at nowMs; false once it has used more than its share in this window.
    bool charge(const std::string& key, const Use& use, std::int64_t nowMs);
    // Whether key has used more than its share in the window running at nowMs.
    [[nodiscard]] bool over(const std::string& key, std::int64_t nowMs) const;
    // Forgets the windows that have ended.
    void sweep(std::int64_t nowMs);

    [[nodiscard]] const Use& share() const { return _share; }

private:
    struct Window {
        std::int64_t startMs = 0;
        Use used;
    };
    [[nodiscard]] bool past(const Use& used) const;

    Use _share;
    std::int64_t _windowMs;
    std::unordered_map<std::string, Window> _windows;
};

} // namespace lumro::backend
