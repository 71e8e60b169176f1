// Failures of the services with the status codes the wire protocols carry.
#pragma once

#include <stdexcept>
#include <string>

namespace lumro::backend {

enum class ErrorCode {
    InvalidArgument,
    Unauthenticated,
    PermissionDenied,
    NotFound,
    AlreadyExists,
    FailedPrecondition,
    ResourceExhausted,
    Unavailable,
    Internal,
};

class ServiceError : public std::runtime_error {
public:
    ServiceError(ErrorCode code, const std::string& message) : std::runtime_error(message), _code(code) {}
    [[nodiscard]] ErrorCode code() const { return _code; }

private:
    ErrorCode _code;
};

class InvalidArgument : public ServiceError {
public:
    explicit InvalidArgument(const std::string& message) : ServiceError(ErrorCode::InvalidArgument, message) {}
};

[[nodiscard]] int httpStatus(ErrorCode code);
// "PERMISSION_DENIED", as REST error bodies carry it.
[[nodiscard]] const char* statusName(ErrorCode code);
// "permission-denied", as listener errors carry it.
[[nodiscard]] const char* clientCode(ErrorCode code);

} // namespace lumro::backend
