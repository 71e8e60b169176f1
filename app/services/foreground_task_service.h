// The UI end of the message bridge as its senders see it.
#pragma once

#include "common/value.h"

namespace lumro {

// Hands one message (a map) to the engine; delivery happens later, in sending order.
class TaskMessageSender {
public:
    virtual ~TaskMessageSender() = default;
    virtual void send(Value message) = 0;
};

} // namespace lumro
