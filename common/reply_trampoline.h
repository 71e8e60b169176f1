// A channel reply carried through a C interface, for both ends of the channels (the app's
// messenger over its entry point, the host's over the engine): the reply travels as user
// data beside a plain function and comes back exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/binary_messenger.h"

namespace lumro::channels {

// The user data to hand over with replyTrampoline: the reply, moved to the heap.
[[nodiscard]] inline void* replyUserData(BinaryReply reply)
{
    return new BinaryReply(std::move(reply));
}

// The C callback: calls the reply (NULL data reads as an empty reply), then frees it.
inline void replyTrampoline(const std::uint8_t* data, std::size_t size, void* userData)
{
    std::unique_ptr<BinaryReply> reply(static_cast<BinaryReply*>(userData));
    (*reply)(codec::ByteView(data, data ? size : 0));
}

// Frees user data whose callback will never come (the send was refused).
inline void dropReplyUserData(void* userData)
{
    delete static_cast<BinaryReply*>(userData);
}

// The reply a message handler gets: only its first call reaches respond, since the other
// side takes one answer per message.
template <class Respond>
[[nodiscard]] BinaryReply answerOnce(Respond respond)
{
    auto answered = std::make_shared<bool>(false);
    return [respond = std::move(respond), answered](codec::ByteView reply) {
        if (!*answered) {
            *answered = true;
            respond(reply);
        }
    };
}

} // namespace lumro::channels
