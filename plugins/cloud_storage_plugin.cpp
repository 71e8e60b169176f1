// The storage plugin: downloads of stored files and their addresses.
#include "plugins/cloud_plugins.h"

#include "common/message_codec.h"
#include "common/plugin_channels.h"
#include "plugins/cloud_plugin_support.h"

namespace lumro::plugins::cloud {
namespace {

// Answers two calls: getData fetches a file's bytes, getDownloadURL its address. Each call is
// checked, authorised through withAuth() and sent over the shared session.
class CloudStoragePlugin {
public:
    CloudStoragePlugin(engine::PluginRegistrar registrar, std::shared_ptr<CloudSession> session)
        : _registrar(std::move(registrar)), _session(std::move(session)),
          _channel(_registrar.messenger(), plugin_channels::kCloudStorage)
    {
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, Result result) {
            handle(call, std::move(result));
        });
    }

private:
    // Starts from serviceError() and keeps its message, but replaces the code where storage has
    // its own name: a 403 that reads "permission-denied" there becomes "unauthorized" here.
    static CloudError storageError(const HttpAnswer& a)
    {
        if (a.status == 0) {
            return {"retry-limit-exceeded", "The storage service is unavailable: " + a.networkError.toStdString()};
        }
        CloudError e = serviceError(a.status, a.body);
        switch (a.status) {
        case 404:
            return {"object-not-found", e.message};
        case 401:
            return {"unauthenticated", e.message};
        case 403:
            return {"unauthorized", e.message};
        case 413:
            return {"resource-exhausted", e.message};
        default:
            return e;
        }
    }

    // Needs the options to be set, which handle() checks first. Without a bucket the project id
    // stands in. The name is encoded whole, slashes included, so "images/a b.png" becomes
    // "images%2Fa%20b.png" and stays one path segment.
    QString objectPath(const QString& name) const
    {
        const QString bucket =
            QString::fromStdString(_session->options()->storageBucket.empty() ? _session->options()->projectId
                                                                              : _session->options()->storageBucket);
        return QStringLiteral("/v0/b/") + QString::fromLatin1(QUrl::toPercentEncoding(bucket)) + QStringLiteral("/o/")
            + QString::fromLatin1(QUrl::toPercentEncoding(name));
    }

    void handle(const codec::MethodCall& call, Result result)
    {
        if (call.method != "getData" && call.method != "getDownloadURL") {
            result->notImplemented();
            return;
        }
        if (!_session->options()) {
            fail(result, CloudSession::notInitialized());
            return;
        }
        const auto name = textArg(call.arguments, "path");
        if (!name || name->isEmpty()) {
            result->error("invalid-argument", "path must be a non-empty text");
            return;
        }
        const bool data = call.method == "getData";
        const Value* maxSize = value::find(call.arguments, "maxSize");
        // The limit is demanded only for getData; getDownloadURL ignores it and sends 0, meaning
        // no limit.
        if (data && (!maxSize || !maxSize->is_number_integer() || maxSize->get<std::int64_t>() <= 0)) {
            result->error("invalid-argument", "maxSize must be a positive whole number");
            return;
        }
        const QString path = objectPath(*name);
        // The callbacks capture the session and not the plugin, so they do not depend on this
        // object still existing.
        auto session = _session;
        // With alt=media the service returns the content; without it, just the object's
        // description, which is enough to learn that it exists and may be read.
        CloudSession::Request r{"GET", data ? path + QStringLiteral("?alt=media") : path};
        r.maxBytes = data ? maxSize->get<std::int64_t>() : 0;
        withAuth(session, result, [session, result, r, data, path](auto headers) mutable {
            r.headers = std::move(headers);
            session->send(r, [session, result, data, path](HttpAnswer a) {
                // An exception must still answer the call. send() would catch it too, but only log
                // it, and the app would go on waiting.
                try {
                    if (a.status != 200) {
                        fail(result, storageError(a));
                    } else if (data) {
                        result->success(
                            codec::bytesValue(codec::ByteView(reinterpret_cast<const std::uint8_t*>(a.body.constData()),
                                static_cast<std::size_t>(a.body.size()))));
                    } else {
                        // Built from the request's own path, not from the answer. FullyEncoded
                        // keeps the %2F in the object name.
                        result->success(session->serviceUrl(path + QStringLiteral("?alt=media"))
                                            .toString(QUrl::FullyEncoded)
                                            .toStdString());
                    }
                } catch (const std::exception& e) {
                    fail(result, {"internal", std::string("The storage service's answer could not be read: ") + e.what()});
                }
            });
        });
    }

    // The order matters: the channel is built from the registrar's messenger, and as the last
    // member it is destroyed first, before the session its handler uses.
    engine::PluginRegistrar _registrar;
    std::shared_ptr<CloudSession> _session;
    channels::MethodChannel _channel;
};

} // namespace
} // namespace lumro::plugins::cloud

void CloudStoragePluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::plugins::cloud::registerPlugin<lumro::plugins::cloud::CloudStoragePlugin>(registrar);
}
