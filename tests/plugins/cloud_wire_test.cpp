/*
 * Checks the translation between the cloud services' JSON and the app's own values, with literal
 * inputs and no network. Error replies become client codes, from the body where it can be read and
 * from a fallback otherwise. Timestamps are brought to UTC with six decimals. Fields are turned
 * into the typed wire form and back, with server timestamps split off into a list of paths.
 */
#include <gtest/gtest.h>

#include "plugins/cloud_wire.h"

using namespace lumro;
using namespace lumro::plugins::cloud;

namespace {

// Wraps the message as an error object with code 400, so each case differs only in the text that
// authError has to map.
QByteArray authBody(const char* message)
{
    return QByteArray::fromStdString(Value::object({{"error", Value::object({{"code", 400}, {"message", message}})}})
                                         .dump());
}

} // namespace

TEST(CloudWire, AuthErrorsBecomeTheClientCodes)
{
    struct Case {
        const char* service;
        const char* code;
    };
    const Case cases[] = {
        {"EMAIL_EXISTS", "email-already-in-use"},
        {"INVALID_LOGIN_CREDENTIALS", "invalid-credential"},
        {"INVALID_PASSWORD", "wrong-password"},
        {"EMAIL_NOT_FOUND", "user-not-found"},
        {"WEAK_PASSWORD : Password should be at least 6 characters", "weak-password"},
        {"INVALID_EMAIL", "invalid-email"},
        {"TOKEN_EXPIRED", "user-token-expired"},
        {"SOMETHING_NEW", "internal-error"},
    };
    for (const Case& c : cases) {
        const CloudError e = authError(400, authBody(c.service));
        EXPECT_EQ(e.code, c.code) << c.service;
        EXPECT_FALSE(e.message.empty()) << c.service;
    }
    // The part before the colon picks the code, and the part after it becomes the message shown.
    EXPECT_EQ(authError(400, authBody("WEAK_PASSWORD : Password should be at least 6 characters")).message,
        "Password should be at least 6 characters");
    // A body that isn't JSON must still give a code and not throw.
    EXPECT_EQ(authError(502, "<html>").code, "internal-error");
}

TEST(CloudWire, ServiceErrorsReadTheStatusOrFallBackToTheHttpCode)
{
    const QByteArray denied =
        R"({"error": {"code": 403, "message": "Missing or insufficient permissions.", "status": "PERMISSION_DENIED"}})";
    EXPECT_EQ(serviceError(403, denied).code, "permission-denied");
    EXPECT_EQ(serviceError(403, denied).message, "Missing or insufficient permissions.");
    // Here the error is a plain string with no status to read, so 401 decides.
    EXPECT_EQ(serviceError(401, R"({"error": "Unauthenticated"})").code, "unauthenticated");
    EXPECT_EQ(serviceError(404, "").code, "not-found");
    EXPECT_EQ(serviceError(503, "").code, "unavailable");
}

TEST(CloudWire, TimestampsReadWithMicroseconds)
{
    EXPECT_EQ(appTimestampText("2026-01-02T03:04:05Z"), "2026-01-02T03:04:05.000000Z");
    EXPECT_EQ(appTimestampText("2026-01-02T03:04:05.123Z"), "2026-01-02T03:04:05.123000Z");
    // Extra digits are cut, not rounded: rounding would end in 123457.
    EXPECT_EQ(appTimestampText("2026-01-02T03:04:05.123456789Z"), "2026-01-02T03:04:05.123456Z");
    // 05:04:05 at +02:00 is 03:04:05 in UTC, and .5 is padded to six digits.
    EXPECT_EQ(appTimestampText("2026-01-02T05:04:05.5+02:00"), "2026-01-02T03:04:05.500000Z");
}

TEST(CloudWire, ServerTimesLeaveTheFieldsAsQuotedPaths)
{
    Value plain = Value::object({{"n", 3}, {"x", 3.0}, {"at", Value::object({{"$serverTimestamp", true}})},
        {"Display Name", Value::object({{"when", Value::object({{"$serverTimestamp", true}})}, {"k", "v"}})}});
    std::vector<std::string> serverTime;
    const Value fields = typedFields(plain, serverTime);
    // A name with a space is quoted by itself, and the dot between the segments stays outside the
    // backticks.
    EXPECT_EQ(serverTime, (std::vector<std::string>{"at", "`Display Name`.when"}));
    EXPECT_FALSE(fields.contains("at"));
    EXPECT_EQ(fields["n"], Value::object({{"integerValue", "3"}}));
    EXPECT_EQ(plainFields(fields), Value::object({{"n", 3}, {"x", 3.0}, {"Display Name", Value::object({{"k", "v"}})}}));
    // Checked by type, because comparing the numbers may not tell 3.0 from 3.
    EXPECT_TRUE(plainFields(fields)["x"].is_number_float());
    // A backtick inside a name is escaped, or it would end the quoting early.
    EXPECT_EQ(fieldPathSegment("a`b"), "`a\\`b`");
}
