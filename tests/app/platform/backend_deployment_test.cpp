// The backend's address and pinned certificate as the program takes them at start, and the
// pin's reach: the backend's host and port, nothing else.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "app/platform/backend_deployment.h"
#include "app/platform/exception.h"

using namespace lumro;

namespace {

// Runs the openssl command line tool, which must be on the PATH, to write a one-day certificate to
// name.pem and its unencrypted key to name.key. QProcess::execute returns a negative code when the
// tool cannot start or crashes, so that fails the check just as a non-zero exit does. The path is
// returned either way.
QString selfSigned(const QTemporaryDir& dir, const QString& name)
{
    const QString cert = dir.filePath(name + QStringLiteral(".pem"));
    EXPECT_EQ(QProcess::execute(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                      QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                      QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.2"),
                      QStringLiteral("-keyout"), dir.filePath(name + QStringLiteral(".key")), QStringLiteral("-out"), cert}),
        0);
    return cert;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one.
QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// The QFile closes in its destructor, so the bytes are flushed to disk before the caller opens the
// returned path.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
}

// Starts from an empty environment rather than the process's own, so settings on the developer's
// machine cannot change the outcome. Both variables are inserted even when no value is given, as
// empty strings.
QProcessEnvironment env(const QString& url, const QString& certificate = {})
{
    QProcessEnvironment e;
    e.insert(QStringLiteral("LUMRO_BACKEND_URL"), url);
    e.insert(QStringLiteral("LUMRO_BACKEND_CERTIFICATE"), certificate);
    return e;
}

// The certificate here is a marker and not PEM; the tests compare it only as bytes, to tell
// whether the compiled-in value was kept.
const BackendDeployment kDefaults{QStringLiteral("http://127.0.0.1:8787"), QStringLiteral("http://127.0.0.1:8787"),
    QStringLiteral("127.0.0.1:8787"), QByteArrayLiteral("compiled-in")};

// Turns the outcome into text: the exception's message, or "(accepted)" when nothing was thrown. A
// bad value that gets through then fails the caller's prefix check and shows up in its output.
std::string refusal(const QProcessEnvironment& e)
{
    try {
        (void)readBackendDeployment(e, kDefaults);
    } catch (const Exception& error) {
        return error.message();
    }
    return "(accepted)";
}

} // namespace

TEST(BackendDeployment, TheEnvironmentsAddressAndCertificateReplaceTheCompiledInOnes)
{
    QTemporaryDir dir;
    const QString cert = selfSigned(dir, QStringLiteral("room"));
    EXPECT_EQ(readBackendDeployment(QProcessEnvironment(), kDefaults), kDefaults);
    EXPECT_EQ(readBackendDeployment(env({}, {}), kDefaults), kDefaults) << "empty values count as unset";

    struct Case {
        QString url;
        QString base;
        QString authDomain;
    };
    for (const Case& c : {Case{"https://192.168.1.20:31031", "https://192.168.1.20:31031", "192.168.1.20:31031"},
             Case{"https://Table.Local:8787/", "https://table.local:8787", "table.local:8787"},
             Case{"https://[fd00::20]:8787", "https://[fd00::20]:8787", "[fd00::20]:8787"},
             Case{"http://127.0.0.1:9000", "http://127.0.0.1:9000", "127.0.0.1:9000"}}) {
        const BackendDeployment d = readBackendDeployment(env(c.url), kDefaults);
        EXPECT_EQ(d, (BackendDeployment{c.base, c.base, c.authDomain, {}}))
            << c.url.toStdString() << ": every address follows; the compiled-in certificate is not for it";
        // The setting holds a path, while the deployment holds that file's contents byte for byte.
        EXPECT_EQ(readBackendDeployment(env(c.url, cert), kDefaults).certificate, bytesOf(cert));
    }
    // A certificate alone keeps the compiled-in address. The reverse does not hold: an address
    // alone clears the certificate, as the loop above checks.
    const BackendDeployment pinnedOnly = readBackendDeployment(env({}, cert), kDefaults);
    EXPECT_EQ(pinnedOnly.serviceUrl, kDefaults.serviceUrl);
    EXPECT_EQ(pinnedOnly.certificate, bytesOf(cert));
}

TEST(BackendDeployment, ABadValueIsRefusedNamingTheSetting)
{
    QTemporaryDir dir;
    // In order: no scheme, a scheme other than http or https, port 0, a port above 65535, a path,
    // user info, a query, an unclosed IPv6 bracket and an empty host.
    for (const char* url : {"192.168.1.20:8787", "ftp://192.168.1.20:21", "https://192.168.1.20:0",
             "https://192.168.1.20:99999", "https://192.168.1.20:8787/api", "https://me@192.168.1.20:8787",
             "https://192.168.1.20:8787?x=1", "https://[::1:8787", "https://"}) {
        EXPECT_TRUE(refusal(env(QString::fromLatin1(url))).starts_with("LUMRO_BACKEND_URL: "))
            << url << ": " << refusal(env(url));
    }
    const QString cert = selfSigned(dir, QStringLiteral("room"));
    QByteArray broken = bytesOf(cert);
    // The first newline ends the BEGIN line, so five further on is the fifth character of the
    // encoded body. '!' is not a base64 character: the markers stay intact and only the body is
    // damaged.
    broken[broken.indexOf('\n') + 5] = '!';
    // Four ways to fail: a file that does not exist, one without PEM, one with a damaged body, and
    // a directory, which exists but cannot be read as a file. The address passed with them is
    // valid, so the refusal has to come from the certificate.
    for (const QString& file : {dir.filePath(QStringLiteral("missing.pem")),
             writeFile(dir, "text.pem", "not a certificate\n"), writeFile(dir, "broken.pem", broken), dir.path()}) {
        const std::string text = refusal(env(QStringLiteral("https://192.168.1.20:8787"), file));
        EXPECT_TRUE(text.starts_with("LUMRO_BACKEND_CERTIFICATE: ") && text.find(file.toStdString()) != std::string::npos)
            << text;
    }
}

// The backend's host and port trust the pinned certificates and no authority of the
// process's (here one the test adds to the default configuration, where the system's are).
TEST(TlsPin, TheBackendsHostAndPortTrustThePinnedCertificatesAloneAndTheRestTheSystemsAuthorities)
{
    QTemporaryDir dir;
    const QList<QSslCertificate> pinned = *TlsPin::certificatesOf(bytesOf(selfSigned(dir, QStringLiteral("room"))));
    const QList<QSslCertificate> authority =
        *TlsPin::certificatesOf(bytesOf(selfSigned(dir, QStringLiteral("authority"))));
    // The default configuration is shared by the whole process, so it is kept here and put back at
    // the end.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration system = saved;
    system.addCaCertificates(authority);
    QSslConfiguration::setDefaultConfiguration(system);
    // Read back after the test's authority was added, so this is the full list that addresses
    // outside the pin must still get.
    const QList<QSslCertificate> before = QSslConfiguration::defaultConfiguration().caCertificates();
    const TlsPin pin({QUrl(QStringLiteral("https://192.168.1.20:31031")), QUrl(QStringLiteral("https://[fd00::20]"))},
        pinned);

    for (const char* covered : {"https://192.168.1.20:31031/create_room", "wss://192.168.1.20:31031/lumro/v1/listen",
             "https://192.168.1.20:31031/v0/b/x/o/song.mp3?alt=media", "https://[FD00::20]:443/x", "https://[fd00::20]/x"}) {
        const QUrl url(QString::fromLatin1(covered));
        EXPECT_TRUE(pin.covers(url)) << covered;
        EXPECT_EQ(pin.configurationFor(url).caCertificates(), pinned) << covered;
        QNetworkRequest request(url);
        pin.apply(request);
        EXPECT_EQ(request.sslConfiguration().caCertificates(), pinned) << covered;
        EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
            QNetworkRequest::SameOriginRedirectPolicy)
            << covered << ": a redirect elsewhere would carry the pin along";
    }
    // Near misses first: the next port, the next address, and the right host on the default port
    // 443 instead of 31031.
    for (const char* other : {"https://192.168.1.20:31032/x", "https://192.168.1.21:31031/x", "https://192.168.1.20/x",
             "https://huggingface.example/model.onnx", "https://[fd00::21]/x", "file:///etc/passwd"}) {
        const QUrl url(QString::fromLatin1(other));
        EXPECT_FALSE(pin.covers(url)) << other;
        EXPECT_EQ(pin.configurationFor(url).caCertificates(), before) << other;
        QNetworkRequest request(url);
        pin.apply(request);
        EXPECT_FALSE(request.sslConfiguration().caCertificates().contains(pinned.front())) << other;
    }
    EXPECT_FALSE(TlsPin({QUrl(QStringLiteral("https://192.168.1.20:31031"))}, {})
                     .covers(QUrl(QStringLiteral("https://192.168.1.20:31031/x"))))
        << "no certificate, nothing pinned";
    EXPECT_EQ(QSslConfiguration::defaultConfiguration().caCertificates(), before)
        << "the process-wide authorities are the system's still";
    // The checks above are EXPECT and not ASSERT, so a failed one still reaches this line and
    // later tests get the original authorities.
    QSslConfiguration::setDefaultConfiguration(saved);
}

TEST(TlsPin, TextWithoutACertificateReadsAsNone)
{
    // The third text has both PEM markers but no certificate between them, so markers alone are
    // not enough. The result is nullopt, not an empty list.
    for (const char* text : {"", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
        EXPECT_EQ(TlsPin::certificatesOf(QByteArray(text)), std::nullopt) << text;
    }
}
