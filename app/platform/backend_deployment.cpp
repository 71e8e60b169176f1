/*
 * Settles the backend's addresses and certificate by laying the environment's settings over the
 * compiled-in ones, then derives the TLS pin from the result. Values from the environment pass
 * through baseAddress and certificateFile, which reject bad ones through refuse. The accessors at
 * the end keep their results in statics, so changes to the environment after a successful read
 * have no effect.
 */
#include "app/platform/backend_deployment.h"

#include <QFile>
#include <QUrl>

#include "app/platform/exception.h"

#ifndef LUMRO_BACKEND_BASE_URL
#define LUMRO_BACKEND_BASE_URL "http://127.0.0.1:8787"
#define LUMRO_CLOUD_SERVICE_URL "http://127.0.0.1:8787"
#define LUMRO_CLOUD_AUTH_DOMAIN "127.0.0.1:8787"
#endif

namespace lumro {

TlsPin BackendDeployment::pin() const
{
    // When certificatesOf yields no value, the pin gets an empty certificate list instead of
    // failing here.
    return TlsPin({QUrl(functionsUrl), QUrl(serviceUrl)},
        TlsPin::certificatesOf(certificate).value_or(QList<QSslCertificate>()));
}

BackendDeployment compiledBackendDeployment()
{
    return {QStringLiteral(LUMRO_BACKEND_BASE_URL), QStringLiteral(LUMRO_CLOUD_SERVICE_URL),
        QStringLiteral(LUMRO_CLOUD_AUTH_DOMAIN), compiledBackendCertificate()};
}

namespace {

[[noreturn]] void refuse(const char* setting, const QString& problem)
{
    throw Exception(QString::fromLatin1(setting) + QStringLiteral(": ") + problem);
}

// scheme://host[:port] and nothing else.
QUrl baseAddress(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    const bool plain = url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery()
        && !url.hasFragment() && (url.path().isEmpty() || url.path() == QLatin1String("/")) && url.port() != 0;
    if (!plain || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        refuse(kBackendUrlSetting,
            QStringLiteral("\"%1\" is no backend address; give scheme, host and port only, as in "
                           "https://192.168.1.20:8787 or https://[fd00::20]:8787")
                .arg(text));
    }
    return url.adjusted(QUrl::RemovePath);
}

QByteArray certificateFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        refuse(kBackendCertificateSetting, QStringLiteral("cannot read %1 (%2)").arg(path, file.errorString()));
    }
    QByteArray pem = file.readAll();
    // Parsed only as a check; the PEM bytes themselves are returned, and pin() parses them again.
    if (!TlsPin::certificatesOf(pem)) {
        refuse(kBackendCertificateSetting, QStringLiteral("%1 holds no PEM certificate").arg(path));
    }
    return pem;
}

} // namespace

BackendDeployment readBackendDeployment(const QProcessEnvironment& env, BackendDeployment defaults)
{
    BackendDeployment d = std::move(defaults);
    const QString url = env.value(QString::fromLatin1(kBackendUrlSetting));
    const QString certificate = env.value(QString::fromLatin1(kBackendCertificateSetting));
    if (!url.isEmpty()) {
        const QUrl base = baseAddress(url);
        d.functionsUrl = d.serviceUrl = base.toString();
        d.authDomain = base.authority();
        d.certificate.clear(); // the compiled-in one is for the compiled-in address
    }
    // Must follow the address step, which clears the certificate and would otherwise discard the
    // file just read.
    if (!certificate.isEmpty()) {
        d.certificate = certificateFile(certificate);
    }
    return d;
}

const BackendDeployment& backendDeployment()
{
    // A throw leaves the static uninitialized, so the next call reads the settings again.
    static const BackendDeployment d =
        readBackendDeployment(QProcessEnvironment::systemEnvironment(), compiledBackendDeployment());
    return d;
}

const TlsPin& backendPin()
{
    static const TlsPin pin = backendDeployment().pin();
    return pin;
}

} // namespace lumro
