// Certificates trusted besides the system's certificate authorities: the backend's own (a
// pinned self-signed certificate) or the authority that signed it, compiled in from the
// deployment settings. They join the process-wide TLS configuration, so every connection of
// the program (the app's HTTP client and downloads, the cloud plugins and their listener, the
// audio plugin's media) verifies against the system's authorities plus these, never instead.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>

namespace lumro::tls {

// The deployment's certificates as PEM text; empty when none is configured.
[[nodiscard]] QByteArray deploymentCertificates();

// Adds every certificate of pem to the trusted ones of this process, beside the system's
// authorities and those added before. Throws Exception when pem holds no certificate.
QList<QSslCertificate> trustCertificates(const QByteArray& pem);

// trustCertificates(deploymentCertificates()) when one is configured.
void trustDeploymentCertificates();

} // namespace lumro::tls
