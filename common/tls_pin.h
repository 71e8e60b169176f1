// Certificates pinned for named servers: a connection to one of them (its host and port)
// verifies against the pinned certificates alone, so no authority can vouch for another
// certificate at that address; every other connection gets the process's default TLS
// configuration (the system's authorities), which this never changes.
// Header-only over Qt Network, for the app and the plugins alike.
#pragma once

#include <optional>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

namespace lumro {

class TlsPin {
public:
    TlsPin() = default;
    // Trusts certificates for the host and port of each of servers (http, https, ws or wss
    // addresses; a missing port is the scheme's).
    TlsPin(const QList<QUrl>& servers, QList<QSslCertificate> certificates) : _certificates(std::move(certificates))
    {
        for (const QUrl& server : servers) {
            if (const auto e = endpointOf(server); e && !_servers.contains(*e)) {
                _servers.append(*e);
            }
        }
    }

    // The certificates of PEM text; nothing when the text holds none (or a broken one).
    [[nodiscard]] static std::optional<QList<QSslCertificate>> certificatesOf(const QByteArray& pem)
    {
        QList<QSslCertificate> found = QSslCertificate::fromData(pem, QSsl::Pem);
        if (found.isEmpty() || !pem.contains("-----BEGIN CERTIFICATE-----")) {
            return std::nullopt;
        }
        for (const QSslCertificate& c : found) {
            if (c.isNull()) {
                return std::nullopt;
            }
        }
        return found;
    }

    friend bool operator==(const TlsPin&, const TlsPin&) = default;

    [[nodiscard]] bool isEmpty() const { return _certificates.isEmpty() || _servers.isEmpty(); }
    [[nodiscard]] const QList<QSslCertificate>& certificates() const { return _certificates; }

    // Whether a connection to url is one to a pinned server.
    [[nodiscard]] bool covers(const QUrl& url) const
    {
        const auto e = endpointOf(url);
        return !_certificates.isEmpty() && e && _servers.contains(*e);
    }

    // The TLS configuration of a connection to url.
    [[nodiscard]] QSslConfiguration configurationFor(const QUrl& url) const
    {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        if (covers(url)) {
            c.setCaCertificates(_certificates); // also ends the lookup of the system's authorities
        }
        return c;
    }

    // Gives a request to a pinned server the pinned certificates, and lets it follow
    // redirects to that server only (a redirect elsewhere would carry them along).
    void apply(QNetworkRequest& request) const
    {
        if (covers(request.url())) {
            request.setSslConfiguration(configurationFor(request.url()));
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
        }
    }

private:
    using Endpoint = std::pair<QString, int>;

    [[nodiscard]] static std::optional<Endpoint> endpointOf(const QUrl& url)
    {
        const QString scheme = url.scheme();
        const bool secure = scheme == QLatin1String("https") || scheme == QLatin1String("wss");
        if (!url.isValid() || url.host().isEmpty()
            || (!secure && scheme != QLatin1String("http") && scheme != QLatin1String("ws"))) {
            return std::nullopt;
        }
        return Endpoint{url.host(QUrl::FullyDecoded).toLower(), url.port(secure ? 443 : 80)};
    }

    QList<Endpoint> _servers;
    QList<QSslCertificate> _certificates;
};

} // namespace lumro
