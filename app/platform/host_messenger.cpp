/*
 * Carries channel messages between the app and the engine's function table, and turns a method
 * call into an awaitable task. A shared link holds a copy of that table, the slots of the channels
 * and the ended flag; the messenger and its handles all forward to the link, so ending it once
 * stops them together. Outgoing messages pass through the link's send, while incoming ones reach a
 * static callback that finds the handler through the slot the engine passes back.
 */
#include "app/platform/host_messenger.h"

#include "app/platform/exception.h"
#include "app/platform/logging.h"
#include "common/reply_trampoline.h"

namespace lumro {

struct HostMessenger::Link {
    // The engine keeps this slot's address as user data, so it must not move: the map owns it
    // through a unique_ptr, and later handlers of the channel reuse it.
    struct Slot {
        const LumroAppHost* host;
        std::shared_ptr<channels::BinaryMessageHandler> handler;
    };

    explicit Link(const LumroAppHost& h) : host(h) {}

    static void onMessage(const uint8_t* data, size_t size, LumroAppResponder* responder, void* userData);
    // False (logged once) when the engine has ended.
    bool open(const std::string& channel);
    void send(const std::string& channel, codec::ByteView message, channels::BinaryReply reply);
    void setMessageHandler(const std::string& channel, channels::BinaryMessageHandler handler);
    void end();

    LumroAppHost host;
    std::map<std::string, std::unique_ptr<Slot>> slots;
    bool ended = false;
    bool reported = false;
    Logger log{QStringLiteral("HostMessenger")};
};

namespace {

// What handle() returns: it shares the link, not the HostMessenger, so the ended flag can still be
// read after that messenger is destroyed, and calls then stop at open().
class LinkMessenger final : public channels::BinaryMessenger {
public:
    explicit LinkMessenger(std::shared_ptr<HostMessenger::Link> link) : _link(std::move(link)) {}
    void send(const std::string& channel, codec::ByteView message, channels::BinaryReply reply) override
    {
        _link->send(channel, message, std::move(reply));
    }
    void setMessageHandler(const std::string& channel, channels::BinaryMessageHandler handler) override
    {
        _link->setMessageHandler(channel, std::move(handler));
    }

private:
    std::shared_ptr<HostMessenger::Link> _link;
};

} // namespace

void HostMessenger::Link::onMessage(const uint8_t* data, size_t size, LumroAppResponder* responder, void* userData)
{
    auto* slot = static_cast<Slot*>(userData);
    const LumroAppHost* host = slot->host;
    // This copy keeps the handler alive while it runs, even if it replaces or removes the handler
    // of its own channel, which changes the pointer in the slot.
    std::shared_ptr<channels::BinaryMessageHandler> handler = slot->handler;
    // The engine's responder is answered even without a handler, with a null reply of size 0.
    if (!handler) {
        host->respond(host->messenger, responder, nullptr, 0);
        return;
    }
    (*handler)(codec::ByteView(data, size), channels::answerOnce([host, responder](codec::ByteView reply) {
        host->respond(host->messenger, responder, reply.data(), reply.size());
    }));
}

bool HostMessenger::Link::open(const std::string& channel)
{
    if (!ended) {
        return true;
    }
    if (!reported) {
        reported = true;
        log.fine(QStringLiteral("The engine has ended; a call on %1 (and any later one) goes nowhere")
                     .arg(QString::fromStdString(channel)));
    }
    return false;
}

void HostMessenger::Link::send(const std::string& channel, codec::ByteView message, channels::BinaryReply reply)
{
    if (!open(channel)) {
        return;
    }
    if (!reply) {
        host.send(host.messenger, channel.c_str(), message.data(), message.size(), nullptr, nullptr);
        return;
    }
    host.send(host.messenger, channel.c_str(), message.data(), message.size(), channels::replyTrampoline,
        channels::replyUserData(std::move(reply)));
}

void HostMessenger::Link::setMessageHandler(const std::string& channel, channels::BinaryMessageHandler handler)
{
    if (!open(channel)) {
        return;
    }
    if (!handler) {
        host.set_handler(host.messenger, channel.c_str(), nullptr, nullptr);
        // Only the handler is dropped; the slot stays in the map, ready for the next handler of
        // this channel.
        if (auto it = slots.find(channel); it != slots.end()) {
            it->second->handler.reset();
        }
        return;
    }
    // The lookup creates a null entry on the first use of a channel. Setting two handlers in turn
    // on one channel makes one slot and two handler objects.
    auto& slot = slots[channel];
    if (!slot) {
        slot = std::make_unique<Slot>(Slot{&host, nullptr});
    }
    slot->handler = std::make_shared<channels::BinaryMessageHandler>(std::move(handler));
    host.set_handler(host.messenger, channel.c_str(), onMessage, slot.get());
}

void HostMessenger::Link::end()
{
    // A second end, such as the destructor's after an explicit one, returns before it touches the
    // host functions, which may no longer hold by then.
    if (ended) {
        return;
    }
    for (const auto& [channel, slot] : slots) {
        host.set_handler(host.messenger, channel.c_str(), nullptr, nullptr);
        slot->handler.reset();
    }
    ended = true;
}

HostMessenger::HostMessenger(const LumroAppHost& host) : _link(std::make_shared<Link>(host)) {}

HostMessenger::~HostMessenger()
{
    end();
}

void HostMessenger::send(const std::string& channel, codec::ByteView message, channels::BinaryReply reply)
{
    _link->send(channel, message, std::move(reply));
}

void HostMessenger::setMessageHandler(const std::string& channel, channels::BinaryMessageHandler handler)
{
    _link->setMessageHandler(channel, std::move(handler));
}

std::shared_ptr<channels::BinaryMessenger> HostMessenger::handle() const
{
    return std::make_shared<LinkMessenger>(_link);
}

void HostMessenger::end()
{
    _link->end();
}

bool HostMessenger::ended() const
{
    return _link->ended;
}

std::shared_ptr<channels::BinaryMessenger> borrowedMessenger(channels::BinaryMessenger& messenger)
{
    // Aliasing an empty shared_ptr gives a non-null pointer with a use count of 0: no copy deletes
    // the messenger, and a weak_ptr made from it counts as expired.
    return std::shared_ptr<channels::BinaryMessenger>(std::shared_ptr<void>(), &messenger); // owns nothing
}

namespace {

Task<Value> callMethodImpl(channels::BinaryMessenger* messenger, std::string channel, std::string method, Value arguments)
{
    Completer<Value> answer;
    // The callback holds a copy of the completer, and completing that copy wakes the await below,
    // so both stand for the same answer.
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
    // The views may point at text that is gone once the task suspends, so they become strings
    // here, which then live in the coroutine's frame.
    return callMethodImpl(messenger, std::string(channel), std::string(method), std::move(arguments));
}

} // namespace lumro
