// Where the backend answers and which certificate to pin for it, settled when the program
// starts: the environment's LUMRO_BACKEND_URL (the base address, scheme://host:port) and
// LUMRO_BACKEND_CERTIFICATE (a PEM file) override the compiled-in settings, so a room's
// backend on another machine needs no other build. Everything that names the backend (the
// backend functions, the cloud app's options, the app's own connections) reads it here; the
// certificate is trusted for the backend's host and port only.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include "common/tls_pin.h"

namespace lumro {

inline constexpr const char* kBackendUrlSetting = "LUMRO_BACKEND_URL";
inline constexpr const char* kBackendCertificateSetting = "LUMRO_BACKEND_CERTIFICATE";

struct BackendDeployment {
    QString functionsUrl;   // base address of the backend functions, without a trailing "/"
    QString serviceUrl;     // the cloud services' address
    QString authDomain;     // the cloud app's authentication domain
    QByteArray certificate; // PEM certificates pinned for the two addresses; empty: none

    bool operator==(const BackendDeployment&) const = default;

    // The certificate, pinned for the functions' and the services' host and port.
    [[nodiscard]] TlsPin pin() const;
};

// The compiled-in settings.
[[nodiscard]] BackendDeployment compiledBackendDeployment();
[[nodiscard]] QByteArray compiledBackendCertificate();

// defaults with the settings env sets (an empty value counts as unset): a base address
// replaces all three addresses and the certificate (none unless the certificate setting is
// also set); a certificate setting alone pins its file for the default addresses. Throws
// Exception, naming the setting, for an address that is not http(s)://host[:port] or a
// certificate file that cannot be read or holds no PEM certificate.
[[nodiscard]] BackendDeployment readBackendDeployment(const QProcessEnvironment& env, BackendDeployment defaults);

// This process's: read from the environment on first use (a bad value throws there, every time).
[[nodiscard]] const BackendDeployment& backendDeployment();
// backendDeployment().pin(), made once: what the app's own connections verify against.
[[nodiscard]] const TlsPin& backendPin();

} // namespace lumro
