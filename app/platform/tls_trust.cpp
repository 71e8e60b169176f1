#include "app/platform/tls_trust.h"

#include <QSslConfiguration>

#include "app/platform/exception.h"

namespace lumro::tls {

QList<QSslCertificate> trustCertificates(const QByteArray& pem)
{
    const QList<QSslCertificate> added = QSslCertificate::fromData(pem, QSsl::Pem);
    if (added.isEmpty() || added.front().isNull()) {
        throw Exception("No PEM certificate to trust");
    }
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    // An empty list means the system's authorities, loaded on demand: setting a list ends that,
    // so the system's are named first.
    QList<QSslCertificate> trusted = c.caCertificates();
    if (trusted.isEmpty()) {
        trusted = QSslConfiguration::systemCaCertificates();
    }
    for (const QSslCertificate& certificate : added) {
        if (!trusted.contains(certificate)) {
            trusted.append(certificate);
        }
    }
    c.setCaCertificates(trusted);
    QSslConfiguration::setDefaultConfiguration(c);
    return added;
}

void trustDeploymentCertificates()
{
    const QByteArray pem = deploymentCertificates();
    if (!pem.isEmpty()) {
        trustCertificates(pem);
    }
}

} // namespace lumro::tls
