// Tells a resumed coroutine or a late callback whether its owner is still there. The owner
// holds an AliveToken, which ends with it (or earlier, in dispose); code that may run after
// the owner is gone takes a guard before it suspends or hands out a callback, and returns
// at once when the guard reads false.
#pragma once

#include <memory>

namespace lumro {

class AliveToken {
public:
    class Guard {
    public:
        // True while the token has not ended.
        explicit operator bool() const { return *_flag; }

    private:
        friend class AliveToken;
        explicit Guard(std::shared_ptr<const bool> flag) : _flag(std::move(flag)) {}
        std::shared_ptr<const bool> _flag;
    };

    AliveToken() = default;
    ~AliveToken() { end(); }
    AliveToken(const AliveToken&) = delete;
    AliveToken& operator=(const AliveToken&) = delete;

    [[nodiscard]] Guard guard() const { return Guard(_flag); }
    [[nodiscard]] bool alive() const { return *_flag; }
    // Every guard reads false from now on.
    void end() { *_flag = false; }

private:
    std::shared_ptr<bool> _flag = std::make_shared<bool>(true);
};

} // namespace lumro
