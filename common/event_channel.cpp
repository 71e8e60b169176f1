/*
 * Builds event streams out of plain channel messages. A "listen" call reaches the handler set by
 * setStreamHandler, which makes an EventSink and passes it to onListen; the sink's events travel
 * back under the same channel name to the message handler that EventStreamListener::listen
 * installed. The sink's active flag and the listener's _alive token cut off whatever is still
 * under way after a cancel.
 */
#include "common/event_channel.h"

namespace lumro::channels {

void EventSink::success(const Value& event)
{
    if (_active) {
        _messenger->send(_channel, codec::encodeSuccess(event));
    }
}

void EventSink::error(const std::string& code, const std::string& message, const Value& details)
{
    if (_active) {
        _messenger->send(_channel, codec::encodeError(code, message, details));
    }
}

void EventSink::endOfStream()
{
    if (_active) {
        _active = false;
        // An encoded event starts with a kind byte, so an empty message cannot be mistaken for
        // one.
        _messenger->send(_channel, {});
    }
}

void EventChannel::setStreamHandler(StreamHandler handler)
{
    // Copies of the handler share this one slot, so each call sees the sink that the call before
    // it left.
    auto current = std::make_shared<std::shared_ptr<EventSink>>();
    BinaryMessenger* messenger = _messenger;
    std::string name = _name;
    MethodChannel(*_messenger, _name)
        .setMethodCallHandler([handler = std::move(handler), current, messenger, name](const codec::MethodCall& call,
                                  std::shared_ptr<MethodResult> result) {
            auto stopCurrent = [&] {
                // A stream that ended by itself is already inactive, so onCancel is not called for
                // it.
                if (*current && (*current)->isActive()) {
                    (*current)->deactivate();
                    if (handler.onCancel) {
                        handler.onCancel(call.arguments);
                    }
                }
                current->reset();
            };
            if (call.method == "listen") {
                stopCurrent();
                auto sink = std::make_shared<EventSink>(*messenger, name);
                *current = sink;
                std::optional<StreamError> refused;
                if (handler.onListen) {
                    refused = handler.onListen(call.arguments, sink);
                }
                if (refused) {
                    sink->deactivate();
                    current->reset();
                    result->error(refused->code, refused->message);
                } else {
                    result->success();
                }
            } else if (call.method == "cancel") {
                stopCurrent();
                result->success();
            } else {
                result->notImplemented();
            }
        });
}

void EventStreamListener::listen(const Value& arguments, Callbacks callbacks,
    std::function<void(const MethodReply&)> onListenReply)
{
    cancel();
    _listening = true;
    _alive = std::make_shared<bool>(true);
    std::weak_ptr<bool> alive = _alive;
    auto shared = std::make_shared<Callbacks>(std::move(callbacks));
    // Installed before "listen" goes out, so that events sent from within onListen already find a
    // handler.
    _messenger->setMessageHandler(_name, [this, alive, shared](codec::ByteView message, BinaryReply reply) {
        if (reply) {
            reply({});
        }
        // Checked before any member is touched: cancel, which the destructor also runs, expires
        // the token.
        if (alive.expired()) {
            return;
        }
        if (message.empty()) {
            _listening = false;
            _messenger->setMessageHandler(_name, {});
            if (shared->onDone) {
                shared->onDone();
            }
            return;
        }
        const MethodReply event = MethodReply::fromBytes(message);
        if (event.kind == MethodReply::Kind::success) {
            if (shared->onEvent) {
                shared->onEvent(event.result);
            }
        } else if (shared->onError) {
            shared->onError(event.code, event.message);
        }
    });
    MethodChannel(*_messenger, _name)
        .invokeMethod("listen", arguments, [alive, shared, onListenReply = std::move(onListenReply)](const MethodReply& r) {
            if (alive.expired()) {
                return;
            }
            if (r.kind != MethodReply::Kind::success && shared->onError) {
                shared->onError(r.kind == MethodReply::Kind::error ? r.code : std::string("not_implemented"),
                    r.kind == MethodReply::Kind::error ? r.message : std::string("no stream handler"));
            }
            if (onListenReply) {
                onListenReply(r);
            }
        });
}

void EventStreamListener::cancel()
{
    // Dropped even when not listening: after the end of the stream the reply to "listen" may still
    // be pending, and its callbacks must not run.
    _alive.reset();
    if (!_listening) {
        return;
    }
    _listening = false;
    _messenger->setMessageHandler(_name, {});
    MethodChannel(*_messenger, _name).invokeMethod("cancel");
}

} // namespace lumro::channels
