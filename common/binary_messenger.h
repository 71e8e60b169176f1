// Named channels of encoded bytes between the host and the app library. Each side holds a
// messenger; a message sent on a channel reaches the other side's handler for that name.
#pragma once

#include <functional>
#include <string>

#include "common/message_codec.h"

namespace lumro::channels {

// The answer to a message; an empty view means nobody handled it.
using BinaryReply = std::function<void(codec::ByteView reply)>;
using BinaryMessageHandler = std::function<void(codec::ByteView message, BinaryReply reply)>;

class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;
    // Delivered later, never inside send; reply (when given) is called once, also later.
    virtual void send(const std::string& channel, codec::ByteView message, BinaryReply reply = {}) = 0;
    // Replaces the handler of channel; an empty handler removes it.
    virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

} // namespace lumro::channels
