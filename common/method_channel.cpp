/*
 * Turns method calls into messages and replies back into results. invokeMethod encodes the call
 * and passes what comes back through fromBytes; on the serving side, setMethodCallHandler decodes
 * the call and gives the handler a MethodResult, which encodes the answer. An empty reply means
 * not implemented at both ends.
 */
#include "common/method_channel.h"

#include <exception>

namespace lumro::channels {

MethodReply MethodReply::fromBytes(codec::ByteView bytes)
{
    MethodReply r;
    if (bytes.empty()) {
        return r; // nobody handled it
    }
    try {
        codec::Envelope e = codec::decodeEnvelope(bytes);
        if (e.success) {
            r.kind = Kind::success;
            r.result = std::move(e.result);
        } else {
            r.kind = Kind::error;
            r.code = std::move(e.code);
            r.message = std::move(e.message);
            r.details = std::move(e.details);
        }
    } catch (const codec::CodecError& error) {
        // A reply that does not decode becomes an error under kBadReplyCode, so onReply still
        // runs.
        r.kind = Kind::error;
        r.code = kBadReplyCode;
        r.message = error.what();
    }
    return r;
}

MethodResult::~MethodResult()
{
    if (_reply) {
        notImplemented();
    }
}

void MethodResult::success(const Value& result)
{
    // Taking the reply out before calling it makes a later or nested answer do nothing, and leaves
    // the destructor nothing to send.
    if (auto reply = std::exchange(_reply, {})) {
        codec::Bytes bytes;
        try {
            bytes = codec::encodeSuccess(result);
        } catch (const codec::CodecError& e) {
            // The caller gets an error in place of a result that cannot be encoded, rather than no
            // answer.
            bytes = codec::encodeError(kBadReplyCode, e.what());
        }
        reply(bytes);
    }
}

void MethodResult::error(const std::string& code, const std::string& message, const Value& details)
{
    if (auto reply = std::exchange(_reply, {})) {
        codec::Bytes bytes;
        try {
            bytes = codec::encodeError(code, message, details);
        } catch (const codec::CodecError&) {
            // Details that do not encode are left out, so the code and message can still arrive.
            bytes = codec::encodeError(code, message);
        }
        reply(bytes);
    }
}

void MethodResult::notImplemented()
{
    if (auto reply = std::exchange(_reply, {})) {
        reply({});
    }
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler)
{
    if (!handler) {
        _messenger->setMessageHandler(_name, {});
        return;
    }
    _messenger->setMessageHandler(_name, [handler = std::move(handler)](codec::ByteView message, BinaryReply reply) {
        // Shared, so the handler may keep it and answer after returning; if the last copy goes
        // unanswered, the destructor replies.
        auto result = std::make_shared<MethodResult>(std::move(reply));
        codec::MethodCall call;
        try {
            call = codec::decodeMethodCall(message);
        } catch (const codec::CodecError& e) {
            result->error(kBadMessageCode, e.what());
            return;
        }
        try {
            handler(call, result);
        } catch (const std::exception& e) {
            // Has no effect if the handler answered before it threw.
            result->error("error", e.what());
        } catch (...) {
            result->error("error", "unknown failure");
        }
    });
}

void MethodChannel::invokeMethod(const std::string& method, const Value& arguments,
    std::function<void(const MethodReply&)> onReply)
{
    // Arguments that cannot be encoded throw CodecError here, before anything is sent, and onReply
    // is then never called.
    codec::Bytes bytes = codec::encodeMethodCall({method, arguments});
    if (!onReply) {
        _messenger->send(_name, bytes);
        return;
    }
    _messenger->send(_name, bytes,
        [onReply = std::move(onReply)](codec::ByteView reply) { onReply(MethodReply::fromBytes(reply)); });
}

} // namespace lumro::channels
