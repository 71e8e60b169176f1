// Event streams over a binary messenger. The listening side sends the method calls
// "listen" and "cancel" on the channel; the streaming side sends each event on the same
// channel as a success or error reply, and an empty message at the end of the stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/method_channel.h"

namespace lumro::channels {

// The streaming side's handle on one listener; inactive after cancel or endOfStream.
class EventSink {
public:
    EventSink(BinaryMessenger& messenger, std::string channel) : _messenger(&messenger), _channel(std::move(channel)) {}

    void success(const Value& event);
    void error(const std::string& code, const std::string& message, const Value& details = nullptr);
    void endOfStream();
    [[nodiscard]] bool isActive() const { return _active; }
    void deactivate() { _active = false; }

private:
    BinaryMessenger* _messenger;
    std::string _channel;
    bool _active = true;
};

struct StreamError {
    std::string code;
    std::string message;
};

struct StreamHandler {
    // Returns an error to refuse the listener.
    std::function<std::optional<StreamError>(const Value& arguments, std::shared_ptr<EventSink> sink)> onListen;
    std::function<void(const Value& arguments)> onCancel;
};

// The streaming side: one listener at a time; a new "listen" replaces (cancels) the old one.
class EventChannel {
public:
    EventChannel(BinaryMessenger& messenger, std::string name) : _messenger(&messenger), _name(std::move(name)) {}
    void setStreamHandler(StreamHandler handler);

private:
    BinaryMessenger* _messenger;
    std::string _name;
};

// The listening side. Events arrive in order; after an error reply nothing stops (errors
// are events too); the end-of-stream message ends the listen.
class EventStreamListener {
public:
    struct Callbacks {
        std::function<void(const Value& event)> onEvent;
        std::function<void(const std::string& code, const std::string& message)> onError;
        std::function<void()> onDone;
    };

    EventStreamListener(BinaryMessenger& messenger, std::string name) : _messenger(&messenger), _name(std::move(name)) {}
    EventStreamListener(const EventStreamListener&) = delete;
    EventStreamListener& operator=(const EventStreamListener&) = delete;
    ~EventStreamListener() { cancel(); }

    // Starts listening (replacing any running listen). onListenReply reports whether the
    // streaming side accepted; a refusal also goes to onError.
    void listen(const Value& arguments, Callbacks callbacks, std::function<void(const MethodReply&)> onListenReply = {});
    // Stops delivery at once and tells the streaming side.
    void cancel();
    [[nodiscard]] bool isListening() const { return _listening; }

private:
    BinaryMessenger* _messenger;
    std::string _name;
    bool _listening = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace lumro::channels
