/*
 * Runs LanguageModelProxy against a small HTTP server on the loopback interface. A test builds the
 * server with fixed response bytes, hands its url() to the proxy as a HostedModel, runs generate()
 * through runTask and checks the status and body that come back. The forwarding test also reads
 * the raw request the server kept. The last test gives the proxy no model at all.
 */
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "backend/language_model_proxy.h"
#include "tests/support/run_task.h"

using lumro::Value;
using namespace lumro::backend;

namespace {

// Answers one HTTP request with a fixed response and keeps what it received.
class OneShotServer {
public:
    explicit OneShotServer(QByteArray response) : _response(std::move(response))
    {
        // Port 0 lets the system pick a free port, which url() reads back, so listening has to
        // come before url().
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = _server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // A request may arrive in several pieces. Bytes are gathered, and the whole text
                // is looked at again on each signal until the headers and the body are complete.
                received += socket->readAll();
                const qsizetype headerEnd = received.indexOf("\r\n\r\n");
                if (headerEnd < 0) {
                    return;
                }
                const qsizetype lengthAt = received.toLower().indexOf("content-length: ");
                // "content-length: " is 16 characters, so the number starts at lengthAt + 16 and
                // ends at the next line break. Lower-casing keeps the offsets, so an index found
                // in the lowered copy fits the original.
                const int length = received.mid(lengthAt + 16, received.indexOf("\r\n", lengthAt) - lengthAt - 16).toInt();
                if (received.size() >= headerEnd + 4 + length) {
                    socket->write(_response);
                    socket->disconnectFromHost();
                }
            });
        });
    }
    [[nodiscard]] QString url() const
    {
        return QStringLiteral("http://127.0.0.1:%1/v1/models/m:generateContent").arg(_server.serverPort());
    }
    QByteArray received;

private:
    QTcpServer _server;
    QByteArray _response;
};

const Value kRequest = {{"contents", Value::array({{{"role", "user"}, {"parts", Value::array({{{"text", "hi"}}})}}})}};

TEST(LanguageModelProxy, ForwardsToTheHostedModelWithItsKey)
{
    const QByteArray answer = R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})";
    OneShotServer hosted("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
    LanguageModelProxy proxy(HostedModel{hosted.url(), QStringLiteral("secret-key")});
    const OfflineAnswer result = lumro::test::runTask(proxy.generate(kRequest));
    EXPECT_EQ(result.status, 200);
    // The texts can be compared directly because the answer is compact JSON with one key per
    // object, so neither spacing nor key order can differ.
    EXPECT_EQ(result.body.dump(), answer.toStdString());
    EXPECT_TRUE(hosted.received.startsWith("POST /v1/models/m:generateContent "));
    EXPECT_TRUE(hosted.received.contains("x-goog-api-key: secret-key\r\n"));
    EXPECT_TRUE(hosted.received.endsWith(QByteArray::fromStdString(kRequest.dump())));
}

TEST(LanguageModelProxy, FailuresNameNeitherTheAddressNorTheKey)
{
    struct Case {
        QByteArray response;
        int status;
    };
    // A 200 whose body is not JSON becomes 502, while the 429 keeps its status.
    const std::vector<Case> cases{
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope", 502},
        {"HTTP/1.1 429 Too Many\r\nContent-Length: 41\r\nConnection: "
         "close\r\n\r\n{\"error\":{\"status\":\"RESOURCE_EXHAUSTED\"}}",
            429},
    };
    for (const Case& c : cases) {
        OneShotServer hosted(c.response);
        LanguageModelProxy proxy(HostedModel{hosted.url(), QStringLiteral("secret-key")});
        const OfflineAnswer result = lumro::test::runTask(proxy.generate(kRequest));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body.dump().find("secret-key"), std::string::npos);
    }
    // Nothing is expected to listen on port 1, so this covers a failed connection rather than a
    // bad response.
    LanguageModelProxy unreachable(HostedModel{QStringLiteral("http://127.0.0.1:1/x"), QStringLiteral("secret-key")});
    const OfflineAnswer result = lumro::test::runTask(unreachable.generate(kRequest));
    EXPECT_EQ(result.status, 502);
    EXPECT_EQ(result.body.dump().find("127.0.0.1"), std::string::npos);
}

TEST(LanguageModelProxy, AnswersOfflineWithoutAHostedModel)
{
    LanguageModelProxy proxy;
    EXPECT_TRUE(proxy.isOffline());
    const OfflineAnswer result = lumro::test::runTask(proxy.generate(Value::object()));
    EXPECT_EQ(result.status, 400);
}

} // namespace
