// The backend's TLS identity (self-signed certificates made with openssl, PEM files and
// their modes) and the server speaking HTTPS and WSS with it on one port.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>

#include "backend/backend.h"
#include "backend/backend_server.h"
#include "backend/tls_identity.h"
#include "tests/support/backend_test_client.h"

using namespace lumro;
using namespace lumro::backend;
using namespace lumro::test;

namespace {

// What `openssl x509 -fingerprint -sha256` prints for the file, after its "=".
QString opensslFingerprint(const QString& certificate)
{
    // If openssl cannot be started or prints nothing, the result is an empty string, which makes
    // the comparison in the caller fail instead of passing silently.
    QProcess p;
    p.start(QStringLiteral("openssl"),
        {QStringLiteral("x509"), QStringLiteral("-in"), certificate, QStringLiteral("-noout"),
            QStringLiteral("-fingerprint"), QStringLiteral("-sha256")});
    p.waitForFinished(30000);
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed().section(QLatin1Char('='), 1);
}

// Trusts the certificate for the rest of this test process, besides the system's.
void trust(const QSslCertificate& certificate)
{
    // setCaCertificates replaces the whole list, so the system's certificates are added back. A
    // second call would therefore drop the certificate trusted by the first.
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setCaCertificates(QSslConfiguration::systemCaCertificates() + QList<QSslCertificate>{certificate});
    QSslConfiguration::setDefaultConfiguration(c);
}

} // namespace

// Follows one folder through creation, reuse and refusal, then a fresh folder through a failed
// creation.
TEST(TlsIdentity, TheSelfSignedCertificateIsMadeOnceForItsAddressWithAPrivateKey)
{
    QTemporaryDir dir;
    const QHostAddress address(QStringLiteral("127.0.0.2"));
    const TlsIdentity made = TlsIdentity::selfSigned(dir.path(), address);
    ASSERT_FALSE(made.certificates.isEmpty());
    // Clients match the address they connect to against this entry, so it has to hold exactly the
    // address asked for.
    EXPECT_EQ(made.certificates.front().subjectAlternativeNames().values(QSsl::IpAddressEntry),
        QStringList{QStringLiteral("127.0.0.2")});
    EXPECT_FALSE(made.key.isNull());
    const QString keyFile = dir.filePath(QStringLiteral("tls/key.pem"));
    // Qt reports the current user's rights next to the owner's, so the User bits are masked out;
    // what remains must be read and write for the owner and nothing for group or others.
    EXPECT_EQ(QFile(keyFile).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    const TlsIdentity again = TlsIdentity::selfSigned(dir.path(), address);
    EXPECT_EQ(again.certificates.front(), made.certificates.front()) << "kept, not made anew";
    // An independent tool computes the same fingerprint from the file, which checks both the
    // digest and its printed form with colons.
    EXPECT_EQ(sha256Fingerprint(made.certificates.front()),
        opensslFingerprint(dir.filePath(QStringLiteral("tls/certificate.pem"))));

    for (const char* other : {"127.0.0.3", "0.0.0.0", "::"}) {
        EXPECT_THROW(TlsIdentity::selfSigned(dir.path(), QHostAddress(QString::fromLatin1(other))), std::runtime_error)
            << other;
    }
    EXPECT_EQ(TlsIdentity::selfSigned(dir.path(), address).certificates.front(), made.certificates.front())
        << "a refused address leaves the certificate alone";

    // A new folder is needed here, since the first one has a certificate that could be reused
    // without running openssl.
    QTemporaryDir empty;
    try {
        TlsIdentity::selfSigned(empty.path(), address, empty.filePath(QStringLiteral("no-openssl")));
        ADD_FAILURE() << "no openssl, no certificate";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot make a self-signed certificate"), std::string::npos) << e.what();
    }
    // A failed attempt must not leave a certificate file that a later start would find.
    EXPECT_FALSE(QFile::exists(empty.filePath(QStringLiteral("tls/certificate.pem"))));
}

TEST(TlsIdentity, AKeyFileOthersMayReadOrWriteIsRefused)
{
    QTemporaryDir dir;
    const TlsIdentity made = TlsIdentity::selfSigned(dir.path(), QHostAddress(QStringLiteral("127.0.0.1")));
    const QString cert = dir.filePath(QStringLiteral("tls/certificate.pem"));
    const QString key = dir.filePath(QStringLiteral("tls/key.pem"));
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // setPermissions sets the whole mode, so each round tests one extra bit alone, for example
    // 0640 for ReadGroup and 0602 for WriteOther.
    for (const QFileDevice::Permission extra :
        {QFileDevice::ReadGroup, QFileDevice::ReadOther, QFileDevice::WriteGroup, QFileDevice::WriteOther}) {
        ASSERT_TRUE(QFile::setPermissions(key, owner | extra));
        try {
            TlsIdentity::fromFiles(cert, key);
            ADD_FAILURE() << "accepted with permission " << extra;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("accessible to other users"), std::string::npos) << e.what();
            // Error texts may end up in logs, so the message must not carry the PEM contents.
            EXPECT_EQ(std::string(e.what()).find("PRIVATE KEY"), std::string::npos) << "the key is never shown";
        }
    }
    // With the mode back to owner only, the same two files load, so the extra bit was the sole
    // reason for the refusals.
    ASSERT_TRUE(QFile::setPermissions(key, owner));
    EXPECT_EQ(TlsIdentity::fromFiles(cert, key).certificates.front(), made.certificates.front());
    EXPECT_THROW(TlsIdentity::fromFiles(key, key), std::runtime_error) << "a key is no certificate";
    EXPECT_THROW(TlsIdentity::fromFiles(cert, dir.filePath(QStringLiteral("missing.pem"))), std::runtime_error);
}

// Both identities are for the same address, so the certificate and the foreign key differ in
// nothing but the key pair.
TEST(TlsIdentity, AKeyThatIsNotTheCertificatesIsRefused)
{
    QTemporaryDir one;
    QTemporaryDir other;
    (void)TlsIdentity::selfSigned(one.path(), QHostAddress(QStringLiteral("127.0.0.1")));
    (void)TlsIdentity::selfSigned(other.path(), QHostAddress(QStringLiteral("127.0.0.1")));
    const QString cert = one.filePath(QStringLiteral("tls/certificate.pem"));
    // An RSA key too, since keys of each kind are read.
    const QString rsaKey = other.filePath(QStringLiteral("rsa.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"), QStringLiteral("-out"), rsaKey});
    // Generating an RSA key searches for random primes and its time varies, hence the long
    // timeout.
    ASSERT_TRUE(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
    // The mode is set explicitly so that the refusal below comes from the key mismatch and not
    // from the check on file permissions.
    ASSERT_TRUE(QFile::setPermissions(rsaKey, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    for (const QString& key : {other.filePath(QStringLiteral("tls/key.pem")), rsaKey}) {
        try {
            TlsIdentity::fromFiles(cert, key);
            ADD_FAILURE() << "accepted " << key.toStdString();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("is not the key of the certificate"), std::string::npos) << e.what();
        }
    }
    // The matching pair loads, which shows that the certificate file itself was not the cause.
    EXPECT_NO_THROW(TlsIdentity::fromFiles(cert, one.filePath(QStringLiteral("tls/key.pem"))));
}

// Two servers share one backend and differ only in their certificate, and the client side trusts
// just one of them.
TEST(TlsIdentity, TheServerSpeaksHttpsAndWssOnOnePortAndOnlyToClientsThatTrustIt)
{
    QTemporaryDir dir;
    const QHostAddress loopback(QStringLiteral("127.0.0.1"));
    const TlsIdentity identity = TlsIdentity::selfSigned(dir.filePath(QStringLiteral("trusted")), loopback);
    BackendConfig config;
    config.storageDir = dir.filePath(QStringLiteral("storage"));
    config.passwordCost = PasswordCost::minimal();
    // Declared before both servers, so it is destroyed after them.
    Backend backend(config);

    // A server with a certificate nobody trusts gets nothing from a client.
    const TlsIdentity stranger = TlsIdentity::selfSigned(dir.filePath(QStringLiteral("stranger")), loopback);
    BackendServer strangerServer(backend);
    // The certificate is set before start(), so the port speaks TLS from its first connection.
    strangerServer.useTls(stranger.serverConfiguration());
    // Port 0 lets the system choose a free port, which avoids clashes between test runs; the
    // return value is the port chosen, or 0 on failure.
    const quint16 strangerPort = strangerServer.start(loopback, 0);
    ASSERT_NE(strangerPort, 0);

    BackendServer server(backend);
    server.useTls(identity.serverConfiguration());
    const quint16 port = server.start(loopback, 0);
    ASSERT_NE(port, 0);
    // Must come before the clients connect, because Qt applies a changed default configuration to
    // new connections only.
    trust(identity.certificates.front());

    BackendClient refused(QStringLiteral("https://127.0.0.1:%1").arg(strangerPort));
    const HttpReply up = refused.signUp("tls@example.com", "secret1");
    EXPECT_EQ(up.error, QNetworkReply::SslHandshakeFailedError);
    // Status 0 means that no HTTP answer arrived, as the handshake failed before a request could
    // be sent.
    EXPECT_EQ(up.status, 0);

    BackendClient client(QStringLiteral("https://127.0.0.1:%1").arg(port));
    const HttpReply signedUp = client.signUp("tls@example.com", "secret1");
    // The same e-mail address is used on purpose: with a shared backend, an account made through
    // the other server would already have taken it.
    ASSERT_EQ(signedUp.status, 200) << "the refused sign-up never reached the server";
    // Takes the same base address as the HTTP client, so the WebSocket goes to the same port.
    ListenerClient listener(client.base());
    ASSERT_TRUE(listener.connected());
    // The token issued over HTTPS is accepted over the socket and leads to the same account.
    EXPECT_EQ(listener.auth(signedUp.json()["idToken"].get<std::string>())["uid"], signedUp.json()["localId"]);

    BackendClient plain(QStringLiteral("http://127.0.0.1:%1").arg(port));
    EXPECT_EQ(plain.signUp("plain@example.com", "secret1").status, 0) << "no plain HTTP on a TLS port";
}
