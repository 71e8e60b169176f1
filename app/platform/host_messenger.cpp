#include "app/platform/host_messenger.h"

#include "app/platform/exception.h"
#include "common/reply_trampoline.h"

namespace lumro {

HostMessenger::~HostMessenger()
{
    for (const auto& [channel, slot] : _slots) {
        _host.set_handler(_host.messenger, channel.c_str(), nullptr, nullptr);
    }
}

void HostMessenger::onMessage(const uint8_t* data, size_t size, LumroAppResponder* responder, void* userData)
{
    auto* slot = static_cast<Slot*>(userData);
    const LumroAppHost* host = slot->host;
    std::shared_ptr<channels::BinaryMessageHandler> handler = slot->handler;
    if (!handler) {
        host->respond(host->messenger, responder, nullptr, 0);
        return;
    }
    (*handler)(codec::ByteView(data, size), channels::answerOnce([host, responder](codec::ByteView reply) {
        host->respond(host->messenger, responder, reply.data(), reply.size());
    }));
}

void HostMessenger::send(const std::string& channel, codec::ByteView message, channels::BinaryReply reply)
{
    if (!reply) {
        _host.send(_host.messenger, channel.c_str(), message.data(), message.size(), nullptr, nullptr);
        return;
    }
    _host.send(_host.messenger, channel.c_str(), message.data(), message.size(), channels::replyTrampoline,
        channels::replyUserData(std::move(reply)));
}

void HostMessenger::setMessageHandler(const std::string& channel, channels::BinaryMessageHandler handler)
{
    if (!handler) {
        _host.set_handler(_host.messenger, channel.c_str(), nullptr, nullptr);
        if (auto it = _slots.find(channel); it != _slots.end()) {
            it->second->handler.reset();
        }
        return;
    }
    auto& slot = _slots[channel];
    if (!slot) {
        slot = std::make_unique<Slot>(Slot{&_host, nullptr});
    }
    slot->handler = std::make_shared<channels::BinaryMessageHandler>(std::move(handler));
    _host.set_handler(_host.messenger, channel.c_str(), onMessage, slot.get());
}

namespace {

Task<Value> callMethodImpl(channels::BinaryMessenger* messenger, std::string channel, std::string method, Value arguments)
{
    Completer<Value> answer;
    channels::MethodChannel(*messenger, channel)
        .invokeMethod(method, arguments, [answer, channel, method](const channels::MethodReply& reply) mutable {
            switch (reply.kind) {
            case channels::MethodReply::Kind::success:
                answer.complete(reply.result);
                break;
            case channels::MethodReply::Kind::error:
                answer.failWith(ServiceException(reply.code, reply.message));
                break;
            case channels::MethodReply::Kind::notImplemented:
                answer.failWith(Exception("No implementation found for method " + method + " on channel " + channel));
                break;
            }
        });
    co_return co_await answer;
}

} // namespace

Task<Value> callMethod(channels::BinaryMessenger* messenger, std::string_view channel, std::string_view method,
    Value arguments)
{
    return callMethodImpl(messenger, std::string(channel), std::string(method), std::move(arguments));
}

} // namespace lumro
