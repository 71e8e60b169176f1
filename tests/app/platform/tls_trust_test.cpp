// Certificates trusted besides the system's authorities, process-wide.
#include <algorithm>

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "app/platform/exception.h"
#include "app/platform/tls_trust.h"

using namespace lumro;

namespace {

// Makes a new key and certificate in dir at each call, so two calls give different certificates
// under the same subject. It needs the openssl program on the search path; otherwise the exit code
// is not 0 and the expectation fails.
QByteArray selfSignedPem(const QTemporaryDir& dir)
{
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    // The -nodes option leaves the key unencrypted, so openssl does not stop to ask for a
    // passphrase.
    EXPECT_EQ(QProcess::execute(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                      QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                      QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.2"),
                      QStringLiteral("-keyout"), dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"), cert}),
        0);
    QFile f(cert);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

} // namespace

TEST(TlsTrust, TheCertificateJoinsTheSystemsAuthoritiesAndReplacesNone)
{
    QTemporaryDir dir;
    const QByteArray pem = selfSignedPem(dir);
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    // With an empty list the all_of check below would hold without proving anything.
    ASSERT_FALSE(system.isEmpty()) << "the machine has system authorities to keep";

    const QList<QSslCertificate> added = tls::trustCertificates(pem);
    ASSERT_EQ(added, QSslCertificate::fromData(pem));
    tls::trustCertificates(pem); // again: no harm
    const QList<QSslCertificate> trusted = QSslConfiguration::defaultConfiguration().caCertificates();
    EXPECT_TRUE(trusted.contains(added.front()));
    EXPECT_TRUE(std::ranges::all_of(system, [&](const QSslCertificate& c) { return trusted.contains(c); }))
        << "every system authority is still trusted";
    // The same certificate was handed over twice, yet it is listed once.
    EXPECT_EQ(trusted.count(added.front()), 1);

    // A directory of its own keeps the second key and certificate from overwriting the first.
    QTemporaryDir other;
    const QSslCertificate second = tls::trustCertificates(selfSignedPem(other)).front();
    const QList<QSslCertificate> both = QSslConfiguration::defaultConfiguration().caCertificates();
    EXPECT_TRUE(both.contains(second) && both.contains(added.front())) << "a later one adds to the earlier";
}

TEST(TlsTrust, TextWithoutACertificateIsRefused)
{
    // The last text has the PEM markers but no certificate between them, so finding the markers is
    // not enough to be accepted.
    for (const char* text : {"", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
        EXPECT_THROW(tls::trustCertificates(QByteArray(text)), Exception) << text;
    }
}
