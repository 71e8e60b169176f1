// What the four cloud plugins share: answering a method call's failure, reading its text
// arguments, the account's headers for a request, and registration on a shared session.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include "common/method_channel.h"
#include "engine/engine_client.h"
#include "plugins/cloud_session.h"

namespace lumro::plugins::cloud {

using channels::MethodResult;
using Result = std::shared_ptr<MethodResult>;
using Headers = QList<QPair<QByteArray, QByteArray>>;

void fail(const Result& result, const CloudError& error);
[[nodiscard]] std::optional<QString> textArg(const Value& args, const char* key);
[[nodiscard]] Headers bearer(const QString& token);
[[nodiscard]] CloudError networkError(const HttpAnswer& a);

// Runs fn with the account's headers, or answers the token's failure.
void withAuth(const std::shared_ptr<CloudSession>& session, Result result, std::function<void(Headers)> fn);

template <class Plugin>
void registerPlugin(LumroPluginRegistrarRef registrar)
{
    engine::PluginRegistrar r(registrar);
    r.addPlugin(std::make_unique<Plugin>(r, CloudSession::of(LumroPluginRegistrarGetMessenger(registrar))));
}

} // namespace lumro::plugins::cloud
