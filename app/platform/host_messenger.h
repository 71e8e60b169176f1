// The app's end of the channels: a BinaryMessenger over the functions the engine handed to
// the entry point, and awaitable method calls and event streams over any messenger.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/platform/async.h"
#include "app/platform/subscription.h"
#include "common/app_entry.h"
#include "common/event_channel.h"

namespace lumro {

// The engine's functions hold only until the engine ends: the app ends its messenger first
// (end(), or its destruction). Clients keep a handle() rather than the messenger itself, so
// that a player, a listener or a call that outlives the app's wiring (a deferred delete, a
// coroutine frame, a static at exit) never reaches the engine through a freed pointer: once
// ended, every send and handler change does nothing, and the first of them is logged at
// fine level.
class HostMessenger final : public channels::BinaryMessenger {
public:
    explicit HostMessenger(const LumroAppHost& host);
    HostMessenger(const HostMessenger&) = delete;
    HostMessenger& operator=(const HostMessenger&) = delete;
    ~HostMessenger() override;

    void send(const std::string& channel, codec::ByteView message, channels::BinaryReply reply = {}) override;
    void setMessageHandler(const std::string& channel, channels::BinaryMessageHandler handler) override;

    // A messenger over this one that stays valid as long as it is held, and ends with it.
    [[nodiscard]] std::shared_ptr<channels::BinaryMessenger> handle() const;
    // Removes every handler from the engine; nothing reaches it from here on.
    void end();
    [[nodiscard]] bool ended() const;

    struct Link;

private:
    std::shared_ptr<Link> _link;
};

// A messenger whose owner keeps it alive for as long as the client that gets it (a test's
// channels): the client shares nothing.
[[nodiscard]] std::shared_ptr<channels::BinaryMessenger> borrowedMessenger(channels::BinaryMessenger& messenger);

// Calls method on channel and waits for the answer. An error reply fails with
// ServiceException(code, message); no handler fails with Exception("No implementation
// found for method <method> on channel <channel>").
// (A plain function in front of the coroutine: g++ 12 cannot copy a string literal into a
// coroutine's std::string parameter.)
Task<Value> callMethod(channels::BinaryMessenger* messenger, std::string_view channel, std::string_view method,
    Value arguments = nullptr);

} // namespace lumro
