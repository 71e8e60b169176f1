// A self-signed TLS certificate for 127.0.0.1, made with the openssl command for one test
// run. Only a client that is handed the certificate trusts it.
#pragma once

#include <stdexcept>

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

namespace lumro::test {

// The key is the private half that belongs to the certificate, so a server needs both.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
};

// The PEM files vanish with the temporary folder on return; the result holds the parsed objects
// and does not depend on them.
inline TestCertificate makeTestCertificate()
{
    const QTemporaryDir dir;
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // -nodes leaves the key unencrypted, so it can be read without a passphrase. The address is
    // given as a subjectAltName because that is where clients look when they connect to an IP.
    openssl.start(QStringLiteral("openssl"),
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        throw std::runtime_error("openssl could not make a test certificate (scripts/setup installs it): "
            + openssl.readAll().toStdString());
    }
    QFile certFile(cert);
    QFile keyFile(key);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read the test certificate");
    }
    // QSsl::Ec has to match the key type requested with -newkey.
    TestCertificate made{QSslCertificate(&certFile, QSsl::Pem), QSslKey(&keyFile, QSsl::Ec, QSsl::Pem)};
    // Both constructors report unreadable data as a null object, not an exception.
    if (made.certificate.isNull() || made.key.isNull()) {
        throw std::runtime_error("the test certificate does not parse");
    }
    return made;
}

} // namespace lumro::test
