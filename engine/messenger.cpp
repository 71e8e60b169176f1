// The app's end of the channels (handed to the app library at its entry point) and the
// messenger functions the host and the plugins call.
#include <string>

#include "engine/engine_impl.h"

using lumro::channels::BinaryReply;
namespace codec = lumro::codec;

namespace {

void appSend(void* messenger, const char* channel, const uint8_t* data, size_t size, LumroAppReply reply, void* replyData)
{
    auto* m = static_cast<LumroMessengerImpl*>(messenger);
    // An empty r means the app wants no answer.
    BinaryReply r;
    if (reply) {
        r = [reply, replyData](codec::ByteView bytes) {
            // An empty answer reaches the app as a null pointer with size 0.
            reply(bytes.empty() ? nullptr : bytes.data(), bytes.size(), replyData);
        };
    }
    m->messenger->send(channel, codec::ByteView(data, size), std::move(r));
}

void appSetHandler(void* messenger, const char* channel, LumroAppMessageHandler handler, void* handlerData)
{
    auto* m = static_cast<LumroMessengerImpl*>(messenger);
    if (!handler) {
        m->messenger->setMessageHandler(channel, {});
        return;
    }
    m->messenger->setMessageHandler(channel, [handler, handlerData](codec::ByteView message, BinaryReply reply) {
        // The responder is a heap object that the app's handler owns from here on. appRespond
        // frees it, so the app must answer each message once, during the handler or later.
        handler(message.data(), message.size(), new LumroAppResponder{std::move(reply)}, handlerData);
    });
}

void appRespond(void*, LumroAppResponder* responder, const uint8_t* data, size_t size)
{
    if (!responder) {
        return;
    }
    if (responder->reply) {
        responder->reply(codec::ByteView(data, size));
    }
    // A responder is used up by its first answer and must not be passed in again.
    delete responder;
}

} // namespace

namespace lumro::engine {

// appSend and appSetHandler cast host.messenger back to this type, so the pointer and the
// functions belong together, and messenger must outlive the host table's use.
void bindAppChannels(LumroAppHost& host, LumroMessengerImpl* messenger)
{
    host.messenger = messenger;
    host.send = appSend;
    host.set_handler = appSetHandler;
    host.respond = appRespond;
}

} // namespace lumro::engine

extern "C" {

bool LumroMessengerSend(LumroMessengerRef messenger, const char* channel, const uint8_t* data, size_t size)
{
    return LumroMessengerSendWithReply(messenger, channel, data, size, nullptr, nullptr);
}

bool LumroMessengerSendWithReply(LumroMessengerRef messenger, const char* channel, const uint8_t* data, size_t size,
    LumroBinaryReply reply, void* userData)
{
    // False means that reply will not be called, so the caller keeps its user data. True says only
    // that the message was passed on, not that it was answered.
    if (!messenger || !channel) {
        return false;
    }
    BinaryReply r;
    if (reply) {
        r = [reply, userData](codec::ByteView bytes) {
            reply(bytes.empty() ? nullptr : bytes.data(), bytes.size(), userData);
        };
    }
    messenger->messenger->send(channel, codec::ByteView(data, size), std::move(r));
    return true;
}

void LumroMessengerSendResponse(LumroMessengerRef, LumroMessageResponseHandle* handle, const uint8_t* data, size_t size)
{
    if (!handle) {
        return;
    }
    if (handle->reply) {
        handle->reply(codec::ByteView(data, size));
    }
    delete handle;
}

void LumroMessengerSetCallback(LumroMessengerRef messenger, const char* channel, LumroMessageCallback callback,
    void* userData)
{
    if (!messenger || !channel) {
        return;
    }
    if (!callback) {
        messenger->messenger->setMessageHandler(channel, {});
        return;
    }
    // The handler outlives this call, so it keeps its own copy of the name; the C message points
    // into that copy.
    std::string name = channel;
    messenger->messenger->setMessageHandler(channel,
        [messenger, name, callback, userData](codec::ByteView message, BinaryReply reply) {
            // m lives on the stack until callback returns, but the response handle is on the heap
            // and can be kept for a later answer; LumroMessengerSendResponse deletes it.
            LumroPlatformMessage m{sizeof(LumroPlatformMessage), name.c_str(), message.data(), message.size(),
                new LumroMessageResponseHandle{std::move(reply)}};
            callback(messenger, &m, userData);
        });
}

} // extern "C"
