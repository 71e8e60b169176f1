// The certificate and private key lumro-backend serves HTTPS and WSS with: read from PEM
// files, or the data folder's self-signed certificate for the address players reach, made
// once with the openssl command. The key is never printed.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

namespace lumro::backend {

struct TlsIdentity {
    QList<QSslCertificate> certificates; // the server's own first, then any intermediates
    QSslKey key;

    [[nodiscard]] QSslConfiguration serverConfiguration() const;

    // Reads PEM files. Throws std::runtime_error for a key file that other users may read or
    // write, a file that cannot be read, or one that holds no certificate or key.
    static TlsIdentity fromFiles(const QString& certificatePath, const QString& keyPath);

    // "<dataDir>/tls/certificate.pem" and "key.pem", made with `openssl` on first use for
    // address (valid ten years). Throws std::runtime_error when the address is a wildcard,
    // when openssl fails, or when the folder's certificate was made for another address.
    static TlsIdentity selfSigned(const QString& dataDir, const QHostAddress& address,
        const QString& openssl = QStringLiteral("openssl"));
};

// SHA-256 of the certificate's DER form as colon-separated upper-case hex pairs, as
// `openssl x509 -fingerprint -sha256` prints it.
[[nodiscard]] QString sha256Fingerprint(const QSslCertificate& certificate);

} // namespace lumro::backend
