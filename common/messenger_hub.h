// The two ends of the channels in one process: a message sent from one side reaches the
// other side's handler for its channel. Delivery and replies go through post (the event
// loop), never inside the send, in the order they were sent. Single-threaded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/binary_messenger.h"

namespace lumro::channels {

class MessengerHub {
public:
    using Post = std::function<void(std::function<void()>)>;
    enum class Side { host = 0, app = 1 };

    explicit MessengerHub(Post post);
    MessengerHub(const MessengerHub&) = delete;
    MessengerHub& operator=(const MessengerHub&) = delete;
    ~MessengerHub();

    [[nodiscard]] BinaryMessenger& host() { return *_host; }
    [[nodiscard]] BinaryMessenger& app() { return *_app; }

    // Drops every handler, queued message and pending reply; later sends go nowhere.
    void shutdown();

    struct State;

private:
    std::shared_ptr<State> _state;
    std::unique_ptr<BinaryMessenger> _host;
    std::unique_ptr<BinaryMessenger> _app;
};

} // namespace lumro::channels
