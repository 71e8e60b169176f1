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

class HostMessenger final : public channels::BinaryMessenger {
public:
    explicit HostMessenger(const LumroAppHost& host) : _host(host) {}
    HostMessenger(const HostMessenger&) = delete;
    HostMessenger& operator=(const HostMessenger&) = delete;
    ~HostMessenger() override;

    void send(const std::string& channel, codec::ByteView message, channels::BinaryReply reply = {}) override;
    void setMessageHandler(const std::string& channel, channels::BinaryMessageHandler handler) override;

private:
    struct Slot {
        const LumroAppHost* host;
        std::shared_ptr<channels::BinaryMessageHandler> handler;
    };
    static void onMessage(const uint8_t* data, size_t size, LumroAppResponder* responder, void* userData);

    LumroAppHost _host;
    std::map<std::string, std::unique_ptr<Slot>> _slots;
};

// Calls method on channel and waits for the answer. An error reply fails with
// ServiceException(code, message); no handler fails with Exception("No implementation
// found for method <method> on channel <channel>").
// (A plain function in front of the coroutine: g++ 12 cannot copy a string literal into a
// coroutine's std::string parameter.)
Task<Value> callMethod(channels::BinaryMessenger* messenger, std::string_view channel, std::string_view method,
    Value arguments = nullptr);

} // namespace lumro
