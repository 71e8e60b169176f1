// Keeps every message handed to the bridge, in sending order.
#pragma once

#include <vector>

#include "app/services/foreground_task_service.h"

namespace lumro::test {

class FakeTaskMessageSender final : public TaskMessageSender {
public:
    std::vector<Value> sent;
    void send(Value message) override { sent.push_back(std::move(message)); }
};

} // namespace lumro::test
