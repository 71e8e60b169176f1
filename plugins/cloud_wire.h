// The cloud services' wire forms as the app sees them: typed document values to plain values
// (timestamps as {"$timestamp": ...}, byte strings as bytes) and back, and the services'
// error answers as the client codes the app switches on.
#pragma once

#include <string>

#include <QByteArray>
#include <QString>

#include "common/value.h"

namespace lumro::plugins::cloud {

struct CloudError {
    std::string code;
    std::string message;
};

// Thrown by the conversions for values the database cannot store.
class WireError : public std::exception {
public:
    explicit WireError(std::string message) : _message(std::move(message)) {}
    [[nodiscard]] const char* what() const noexcept override { return _message.c_str(); }

private:
    std::string _message;
};

// One typed value to its plain form, and a "fields" object to a plain map. Both read an
// answer of the service, so every part is checked: a value that is not in the typed form
// throws WireError.
[[nodiscard]] Value plainValue(const Value& typed);
[[nodiscard]] Value plainFields(const Value& fields);

// Lists and objects an answer of the services may nest (well above what their documents do).
inline constexpr std::size_t maxAnswerDepth = 512;

// A plain map to "fields". Server-time sentinels are left out and their field paths (in the
// protocol's quoted form) appended to serverTimeFields; a sentinel inside a list throws.
[[nodiscard]] Value typedFields(const Value& plain, std::vector<std::string>& serverTimeFields);

// A field name as one segment of a field path: plain names as they stand, others quoted.
[[nodiscard]] std::string fieldPathSegment(const std::string& name);

// RFC 3339 text in UTC with microseconds, as the app's timestamps read.
[[nodiscard]] std::string appTimestampText(const std::string& rfc3339);

// The answer of the authentication service ({"error": {"message": "EMAIL_EXISTS"}}).
[[nodiscard]] CloudError authError(int status, const QByteArray& body);
// The answer of the document database and storage ({"error": {"status": "NOT_FOUND"}}).
[[nodiscard]] CloudError serviceError(int status, const QByteArray& body);
// "PERMISSION_DENIED" -> "permission-denied".
[[nodiscard]] std::string codeFromStatus(const std::string& status);

} // namespace lumro::plugins::cloud
