// Keeps every message handed to the bridge, in sending order.
#pragma once

#include <functional>
#include <vector>

#include "app/services/foreground_task_service.h"

namespace lumro::test {

// The messages of sent that carry key, in sending order.
inline std::vector<Value> messagesWith(const std::vector<Value>& sent, const char* key)
{
    std::vector<Value> found;
    for (const Value& m : sent) {
        if (m.contains(key)) {
            found.push_back(m);
        }
    }
    return found;
}

class FakeTaskMessageSender final : public TaskMessageSender {
public:
    std::vector<Value> sent;
    // Told each message after it was kept (an engine stand-in that answers requests).
    std::function<void(const Value&)> onSend;
    void send(Value message) override
    {
        sent.push_back(std::move(message));
        if (onSend) {
            onSend(sent.back());
        }
    }
};

} // namespace lumro::test
