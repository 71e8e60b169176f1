// Method calls over a binary messenger: a method name with arguments, answered by success
// (a value), an error (code, message, details) or "not implemented".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/binary_messenger.h"

namespace lumro::channels {

struct MethodReply {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::notImplemented;
    Value result;
    std::string code;
    std::string message;
    Value details;

    [[nodiscard]] static MethodReply fromBytes(codec::ByteView bytes);
};

// Answers one call exactly once; dropping it unanswered answers "not implemented".
class MethodResult {
public:
    explicit MethodResult(BinaryReply reply) : _reply(std::move(reply)) {}
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;
    ~MethodResult();

    void success(const Value& result = nullptr);
    void error(const std::string& code, const std::string& message, const Value& details = nullptr);
    void notImplemented();
    [[nodiscard]] bool answered() const { return !_reply; }

private:
    BinaryReply _reply;
};

using MethodCallHandler = std::function<void(const codec::MethodCall& call, std::shared_ptr<MethodResult> result)>;

// Error codes the channel itself answers with.
inline constexpr const char* kBadMessageCode = "bad_message";
inline constexpr const char* kBadReplyCode = "bad_reply";

class MethodChannel {
public:
    MethodChannel(BinaryMessenger& messenger, std::string name) : _messenger(&messenger), _name(std::move(name)) {}

    [[nodiscard]] const std::string& name() const { return _name; }

    // Calls that do not decode are answered with the error kBadMessageCode; a handler that
    // throws answers with the error "error" and the failure's text.
    void setMethodCallHandler(MethodCallHandler handler);

    void invokeMethod(const std::string& method, const Value& arguments = nullptr,
        std::function<void(const MethodReply&)> onReply = {});

private:
    BinaryMessenger* _messenger;
    std::string _name;
};

} // namespace lumro::channels
