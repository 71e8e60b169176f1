/*
 * Turns an ErrorCode into three forms: an HTTP status number, a status name in capitals and a
 * lower-case code with hyphens. The three switches cover the same codes, so a new code needs a
 * case in each.
 */
#include "backend/service_error.h"

namespace lumro::backend {

// InvalidArgument and FailedPrecondition both give 400, so the number alone does not tell them
// apart; the two text forms do.
int httpStatus(ErrorCode code)
{
    // Without a default case, a compiler that warns about unhandled enumerators can point out a
    // missing code.
    switch (code) {
    case ErrorCode::InvalidArgument:
        return 400;
    case ErrorCode::Unauthenticated:
        return 401;
    case ErrorCode::PermissionDenied:
        return 403;
    case ErrorCode::NotFound:
        return 404;
    case ErrorCode::AlreadyExists:
        return 409;
    case ErrorCode::FailedPrecondition:
        return 400;
    case ErrorCode::ResourceExhausted:
        return 429;
    case ErrorCode::Unavailable:
        return 503;
    case ErrorCode::Internal:
        return 500;
    }
    // A value outside the cases counts as an internal error.
    return 500;
}

// Returns string literals, which stay valid for the whole run and must not be freed.
const char* statusName(ErrorCode code)
{
    switch (code) {
    case ErrorCode::InvalidArgument:
        return "INVALID_ARGUMENT";
    case ErrorCode::Unauthenticated:
        return "UNAUTHENTICATED";
    case ErrorCode::PermissionDenied:
        return "PERMISSION_DENIED";
    case ErrorCode::NotFound:
        return "NOT_FOUND";
    case ErrorCode::AlreadyExists:
        return "ALREADY_EXISTS";
    case ErrorCode::FailedPrecondition:
        return "FAILED_PRECONDITION";
    case ErrorCode::ResourceExhausted:
        return "RESOURCE_EXHAUSTED";
    case ErrorCode::Unavailable:
        return "UNAVAILABLE";
    case ErrorCode::Internal:
        return "INTERNAL";
    }
    return "INTERNAL";
}

// Matches statusName word for word, as with RESOURCE_EXHAUSTED and resource-exhausted, so change
// both together.
const char* clientCode(ErrorCode code)
{
    switch (code) {
    case ErrorCode::InvalidArgument:
        return "invalid-argument";
    case ErrorCode::Unauthenticated:
        return "unauthenticated";
    case ErrorCode::PermissionDenied:
        return "permission-denied";
    case ErrorCode::NotFound:
        return "not-found";
    case ErrorCode::AlreadyExists:
        return "already-exists";
    case ErrorCode::FailedPrecondition:
        return "failed-precondition";
    case ErrorCode::ResourceExhausted:
        return "resource-exhausted";
    case ErrorCode::Unavailable:
        return "unavailable";
    case ErrorCode::Internal:
        return "internal";
    }
    return "internal";
}

} // namespace lumro::backend
