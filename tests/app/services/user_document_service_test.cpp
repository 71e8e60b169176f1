/*
 * Checks how the id of a user's document is obtained: the backend is asked with the account's
 * token, and the uid stands in when no usable answer comes. Each test queues answers in the fake
 * HTTP client, calls ask(), then looks at the returned id, the recorded requests and the log. An
 * unusable answer must stay silent while a failed call must leave a warning, so the log is part of
 * the result.
 */
#include <gtest/gtest.h>

#include "app/services/backend_functions.h"
#include "app/services/user_document_service.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace lumro;
using namespace std::chrono_literals;

namespace {
const QString fallbackWarning =
    QStringLiteral("UserDocumentService WARNING ensureUserDocument HTTP fallback failed, falling back to uid: ");

class UserDocumentId : public ::testing::Test {
protected:
    void SetUp() override { cloud.auth.signInAs(CloudUser{"uid-1", "ann@example.com", {}}); }
    std::optional<QString> ask() { return test::runTask(ensureUserDocumentAndGetDocId(cloud.auth, functions)); }

    // Members are built in this order, and functions takes http in its initialiser, so http has to
    // stand above it.
    test::FakeCloud cloud;
    test::FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend/"), http};
    test::LogCapture log{LogLevel::Fine};
};
} // namespace

TEST_F(UserDocumentId, AsksTheBackendWithTheTokenAndNoBody)
{
    http.enqueue(200, R"({"userDocId":"doc-9"})");
    EXPECT_EQ(ask(), QStringLiteral("doc-9"));
    ASSERT_EQ(http.requests.size(), 1u);
    const HttpRequest& r = http.requests[0];
    EXPECT_EQ(r.method, QStringLiteral("POST"));
    EXPECT_EQ(r.url, QStringLiteral("http://backend/ensure_user_document_http"));
    EXPECT_EQ(r.headers, (HttpHeaders{{"Authorization", "Bearer token-uid-1"}, {"Content-Type", "application/json"}}));
    EXPECT_TRUE(r.body.isEmpty());
    EXPECT_EQ(r.timeout, Millis(10s));
}

TEST_F(UserDocumentId, WithoutAnAccountOrAnEmailNoRequest)
{
    // An account without an email still has a uid, so that is the answer; after the sign-out there
    // is not even a uid and the result is nullopt.
    cloud.auth.signInAs(CloudUser{"uid-2", {}, {}});
    EXPECT_EQ(ask(), QStringLiteral("uid-2"));
    test::runTask(cloud.auth.signOut());
    EXPECT_EQ(ask(), std::nullopt);
    EXPECT_TRUE(http.requests.empty());
}

TEST_F(UserDocumentId, UnusableAnswersFallBackQuietly)
{
    // Not a text, not an object, or not usable as one path segment.
    for (const char* body : {R"({"userDocId":42})", R"({"other":"x"})", R"(["doc"])", R"({"userDocId":""})",
             R"({"userDocId":"users/other"})", R"({"userDocId":".."})"}) {
        http.enqueue(200, body);
        EXPECT_EQ(ask(), QStringLiteral("uid-1")) << body;
    }
    // One capture spans the whole loop, so a single record from any of the six bodies fails here.
    EXPECT_TRUE(log.records.isEmpty()) << log.records.join(u'\n').toStdString();
}

TEST_F(UserDocumentId, FailuresFallBackWithAWarning)
{
    http.enqueue(500, "boom");
    EXPECT_EQ(ask(), QStringLiteral("uid-1"));
    EXPECT_TRUE(log.hasRecord(fallbackWarning + "Exception: HTTP 500: boom")) << log.records.join(u'\n').toStdString();

    http.setHandler([](const HttpRequest&) -> HttpResponse { throw TimeoutException("no answer in 10 s"); });
    EXPECT_EQ(ask(), QStringLiteral("uid-1"));
    EXPECT_TRUE(log.hasRecord(fallbackWarning + "TimeoutException: no answer in 10 s"));

    // Without the handler, which throws on each call, the answer queued next can be served.
    http.setHandler({});
    http.enqueue(200, "<html>");
    EXPECT_EQ(ask(), QStringLiteral("uid-1"));
    // One record for each failure: the 500, the time-out and the body that is not JSON.
    EXPECT_EQ(log.records.size(), 3);
}
