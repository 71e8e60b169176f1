/*
 * Checks how the bytes of an HTTP answer become text and how the Qt client carries a request over
 * a real connection. The text cases build responses by hand, while the client cases talk to a
 * local server that gives a fixed answer and keeps the request it received. An error status comes
 * back as an ordinary response; getting no answer at all is thrown as an exception.
 */
#include <gtest/gtest.h>

#include "app/platform/http_client.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/run_task.h"

using namespace lumro;
using namespace std::chrono_literals;

using test::httpAnswer;
using test::RawServer;

TEST(HttpResponse, DecodesByDeclaredCharsetAndDefaultsToUtf8)
{
    const QByteArray utf8 = QStringLiteral("Müller").toUtf8();
    EXPECT_EQ((HttpResponse{200, utf8, "application/json"}.text()), QStringLiteral("Müller"));
    EXPECT_EQ((HttpResponse{200, utf8, "application/json; charset=UTF-8"}.text()), QStringLiteral("Müller"));
    // The single byte 0xFC is ü in Latin-1 but is not valid UTF-8, so ignoring the charset, or
    // failing to strip its quotes, would garble the name.
    EXPECT_EQ((HttpResponse{200, "M\xfcller", "text/plain; charset=\"ISO-8859-1\""}.text()), QStringLiteral("Müller"));
    EXPECT_EQ(charsetOf(QStringLiteral("text/html;Charset=Latin1 ")), QStringLiteral("latin1"));
}

TEST(QtHttpClient, SendsHeadersInOrderAndReadsAnyStatus)
{
    RawServer server(httpAnswer("application/json; charset=utf-8", R"({"error":"nope"})", 403));
    QtHttpClient client;
    HttpRequest req;
    req.method = QStringLiteral("POST");
    req.url = server.url();
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    req.body = "{}";
    const HttpResponse r = test::runTask(client.send(req));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.text(), QStringLiteral(R"({"error":"nope"})"));
    // indexOf gives -1 for an absent header. Without the check on ct, an absent Content-Type would
    // still let the order comparison pass.
    const int ct = server.lastRequest.indexOf("Content-Type: application/json");
    const int auth = server.lastRequest.indexOf("Authorization: Bearer t");
    ASSERT_GE(ct, 0);
    EXPECT_GT(auth, ct);
}

TEST(QtHttpClient, TimeOutAndRefusedConnectionFailWithoutAnAnswer)
{
    // With an empty answer the client has nothing to read, so its 100 ms limit has to end the
    // wait.
    RawServer stalled{QByteArray()};
    QtHttpClient client;
    HttpRequest req;
    req.url = stalled.url();
    req.timeout = 100ms;
    EXPECT_THROW(test::runTask(client.send(req)), TimeoutException);

    HttpRequest refused;
    refused.url = QStringLiteral("http://127.0.0.1:1/x");
    EXPECT_THROW(test::runTask(client.send(refused)), Exception);
}
