/*
 * Loads or creates the certificate and key for the TLS server and turns them into a Qt server
 * configuration. Both ways in end in fromFiles(), which insists on a private key file and a key
 * that fits the first certificate. selfSigned() runs the openssl command only when one of its two
 * files is absent, then checks that the stored certificate names the wanted address. Failures are
 * thrown as std::runtime_error with the path or command in the text.
 */
#include "backend/tls_identity.h"

#include <memory>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMultiMap>
#include <QProcess>
#include <QSslSocket>
#include <QStringList>

namespace lumro::backend {
namespace {

constexpr int kOpensslTimeoutMs = 60000;

std::runtime_error failure(const QString& text)
{
    return std::runtime_error(text.toStdString());
}

QByteArray readFile(const QString& path, const char* what)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw failure(QStringLiteral("cannot read the %1 file %2").arg(QLatin1String(what), path));
    }
    return file.readAll();
}

QSslKey readKey(const QString& path)
{
    const auto perms = QFile(path).permissions();
    // Tested before the content is read; mode 0640, for example, is refused because of the group's
    // read bit.
    if (perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther)) {
        throw failure(QStringLiteral("the TLS key file %1 is accessible to other users; allow only its owner (chmod 600)")
                          .arg(path));
    }
    const QByteArray pem = readFile(path, "TLS key");
    // QSslKey must be told the algorithm and is null when the PEM holds another kind, so each is
    // tried in turn. No passphrase is given, so an encrypted key ends in the error below.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull()) {
            return key;
        }
    }
    throw failure(QStringLiteral("no unencrypted PEM private key in %1").arg(path));
}

// Whether certificate names address among its subject alternative names.
// The private key belongs to the certificate's public key.
bool keyMatches(const QSslCertificate& certificate, const QSslKey& key)
{
    const QByteArray certificateDer = certificate.toDer();
    const QByteArray keyDer = key.toDer();
    // The d2i functions advance the pointer they are given, so they get these copies; the byte
    // arrays must stay alive until both are parsed.
    const auto* certificateBytes = reinterpret_cast<const unsigned char*>(certificateDer.constData());
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(keyDer.constData());
    const std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &certificateBytes, certificateDer.size()),
        X509_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(d2i_AutoPrivateKey(nullptr, &keyBytes, keyDer.size()),
        EVP_PKEY_free);
    // Null pointers from a failed parse count as no match, and the && order keeps them out of the
    // OpenSSL call.
    const bool matches = x509 && pkey && X509_check_private_key(x509.get(), pkey.get()) == 1;
    // A failed parse or a mismatch leaves entries in this thread's OpenSSL error queue, where a
    // later TLS call could take them for its own.
    ERR_clear_error();
    return matches;
}

// Looks only at the IP entries, not at DNS names or the common name. Addresses are compared as
// parsed values, so different spellings of one IPv6 address match.
bool names(const QSslCertificate& certificate, const QHostAddress& address)
{
    const auto entries = certificate.subjectAlternativeNames();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (it.key() == QSsl::IpAddressEntry && QHostAddress(it.value()).isEqual(address)) {
            return true;
        }
    }
    return false;
}

void makeSelfSigned(const QString& folder, const QHostAddress& address, const QString& openssl)
{
    const QString name = address.toString();
    // Written beside the final files and moved into place only when openssl succeeded.
    const QString cert = folder + QStringLiteral("/certificate.pem.new");
    const QString key = folder + QStringLiteral("/key.pem.new");
    // Leftovers of an interrupted run go first.
    QFile::remove(cert);
    QFile::remove(key);
    QProcess process;
    // openssl reports errors on stderr; merging the channels brings them into the exception text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Arguments go to the program as a list, without a shell. "-nodes" leaves the key unencrypted,
    // which readKey() requires, and the subjectAltName entry is what names() looks for afterwards.
    process.start(openssl,
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
            QStringLiteral("-sha256"), QStringLiteral("-days"), QStringLiteral("3650"), QStringLiteral("-subj"),
            QStringLiteral("/CN=") + name, QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:") + name,
            QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:FALSE"), QStringLiteral("-addext"),
            QStringLiteral("extendedKeyUsage=serverAuth"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
    const bool finished = process.waitForFinished(kOpensslTimeoutMs);
    const QByteArray output = process.readAll();
    // waitForFinished() is also false when the program never started or is still running after 60
    // seconds, hence the kill() before the partial files are removed.
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        process.kill();
        QFile::remove(cert);
        QFile::remove(key);
        throw failure(QStringLiteral("cannot make a self-signed certificate with %1: %2")
                          .arg(openssl,
                              process.error() == QProcess::FailedToStart ? QStringLiteral("it did not start")
                                                                         : QString::fromLocal8Bit(output).trimmed()));
    }
    // Restricted before the rename, so the key never appears under its final name with wider
    // access, which readKey() would refuse.
    QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // QFile::rename() does not replace an existing file, so a key or certificate already stored is
    // not overwritten.
    if (!QFile::rename(key, folder + QStringLiteral("/key.pem"))
        || !QFile::rename(cert, folder + QStringLiteral("/certificate.pem"))) {
        throw failure(QStringLiteral("cannot store the self-signed certificate in %1").arg(folder));
    }
}

} // namespace

QSslConfiguration TlsIdentity::serverConfiguration() const
{
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificateChain(certificates);
    c.setPrivateKey(key);
    c.setPeerVerifyMode(QSslSocket::VerifyNone); // clients prove themselves with ID tokens
    c.setProtocol(QSsl::TlsV1_2OrLater);
    return c;
}

TlsIdentity TlsIdentity::fromFiles(const QString& certificatePath, const QString& keyPath)
{
    TlsIdentity identity;
    identity.key = readKey(keyPath);
    identity.certificates = QSslCertificate::fromData(readFile(certificatePath, "TLS certificate"), QSsl::Pem);
    if (identity.certificates.isEmpty() || identity.certificates.front().isNull()) {
        throw failure(QStringLiteral("no PEM certificate in %1").arg(certificatePath));
    }
    // Else every handshake would fail, and nothing would tell why.
    if (!keyMatches(identity.certificates.front(), identity.key)) {
        throw failure(QStringLiteral("the TLS key in %1 is not the key of the certificate in %2")
                          .arg(keyPath, certificatePath));
    }
    return identity;
}

TlsIdentity TlsIdentity::selfSigned(const QString& dataDir, const QHostAddress& address, const QString& openssl)
{
    // A wildcard is an address to listen on, not one a client can connect to, so a certificate for
    // it would match nobody.
    if (address.isNull() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6
        || address == QHostAddress::Any) {
        throw failure(QStringLiteral("a self-signed certificate needs the address the players reach, not %1")
                          .arg(address.toString()));
    }
    const QString folder = QDir(dataDir).filePath(QStringLiteral("tls"));
    QDir().mkpath(folder);
    // Closed to other users before openssl writes the key here.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString cert = folder + QStringLiteral("/certificate.pem");
    const QString key = folder + QStringLiteral("/key.pem");
    if (!QFile::exists(cert) || !QFile::exists(key)) {
        makeSelfSigned(folder, address, openssl);
    }
    TlsIdentity identity = fromFiles(cert, key);
    // A certificate from an earlier run may be for another address. It is not replaced silently,
    // because players would then meet a fingerprint they do not know.
    if (!names(identity.certificates.front(), address)) {
        throw failure(QStringLiteral("the certificate in %1 is not for %2; move the folder away to make a new one (the "
                                     "players then check its new fingerprint)")
                          .arg(folder, address.toString()));
    }
    return identity;
}

// The 32 digest bytes become 64 hex digits, joined as 32 pairs: "AB12" would read "AB:12".
QString sha256Fingerprint(const QSslCertificate& certificate)
{
    const QByteArray hex = certificate.digest(QCryptographicHash::Sha256).toHex().toUpper();
    QStringList pairs;
    for (qsizetype i = 0; i + 1 < hex.size(); i += 2) {
        pairs.append(QString::fromLatin1(hex.mid(i, 2)));
    }
    return pairs.join(QLatin1Char(':'));
}

} // namespace lumro::backend
