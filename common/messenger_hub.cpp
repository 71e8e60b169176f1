/*
 * Carries binary messages between two in-process ends that share one State. A send puts a copy of
 * the message in a closure for post; when that runs, it finds the opposite side's handler for the
 * channel, and the handler's answer goes back through post a second time. The closures share
 * ownership of the State, so they may run after the hub is gone, and they check alive before
 * delivering anything.
 */
#include "common/messenger_hub.h"

namespace lumro::channels {

struct MessengerHub::State {
    Post post;
    bool alive = true;
    // Indexed by the receiving side: 0 for the host, 1 for the app, as the constructor numbers
    // them.
    std::map<std::string, std::shared_ptr<BinaryMessageHandler>> handlers[2];
};

namespace {

class SideMessenger final : public BinaryMessenger {
public:
    SideMessenger(std::shared_ptr<MessengerHub::State> state, int side) : _state(std::move(state)), _side(side) {}

    void send(const std::string& channel, codec::ByteView message, BinaryReply reply) override
    {
        auto state = _state;
        if (!state->alive) {
            return;
        }
        const int to = 1 - _side;
        // The view only borrows its bytes, so they are copied before the send returns.
        state->post([state, to, channel, bytes = codec::Bytes(message.begin(), message.end()),
                        reply = std::move(reply)]() mutable {
            if (!state->alive) {
                return;
            }
            BinaryReply answer;
            if (reply) {
                // Once only, and later: the handler may answer inside its own call.
                answer = [state, reply = std::move(reply), done = std::make_shared<bool>(false)](codec::ByteView r) {
                    if (*done || !state->alive) {
                        return;
                    }
                    *done = true;
                    state->post([state, reply, bytes = codec::Bytes(r.begin(), r.end())] {
                        if (state->alive) {
                            reply(bytes);
                        }
                    });
                };
            }
            // Looked up on delivery, not on send, so a handler set in between still gets the
            // message.
            auto it = state->handlers[to].find(channel);
            if (it == state->handlers[to].end()) {
                if (answer) {
                    // An empty reply, which MethodReply::fromBytes reads as not implemented.
                    answer({});
                }
                return;
            }
            auto handler = it->second; // may replace itself while running
            (*handler)(bytes, answer ? answer : BinaryReply([](codec::ByteView) {}));
        });
    }

    void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override
    {
        if (!_state->alive) {
            return;
        }
        if (handler) {
            _state->handlers[_side][channel] = std::make_shared<BinaryMessageHandler>(std::move(handler));
        } else {
            _state->handlers[_side].erase(channel);
        }
    }

private:
    std::shared_ptr<MessengerHub::State> _state;
    int _side;
};

} // namespace

MessengerHub::MessengerHub(Post post) : _state(std::make_shared<State>())
{
    _state->post = std::move(post);
    _host = std::make_unique<SideMessenger>(_state, 0);
    _app = std::make_unique<SideMessenger>(_state, 1);
}

MessengerHub::~MessengerHub()
{
    shutdown();
}

void MessengerHub::shutdown()
{
    // Set before the handlers go: destroying one may release a MethodResult that answers from its
    // destructor, and that answer is then dropped.
    _state->alive = false;
    for (auto& side : _state->handlers) {
        side.clear();
    }
}

} // namespace lumro::channels
