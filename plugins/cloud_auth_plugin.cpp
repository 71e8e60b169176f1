// The authentication plugin: sign-up, sign-in, password reset, ID tokens and the account's
// state as a stream.
#include "plugins/cloud_plugins.h"

#include "common/event_channel.h"
#include "common/plugin_channels.h"
#include "plugins/cloud_plugin_support.h"

namespace lumro::plugins::cloud {
namespace {

// Connects the app's authentication calls to one shared CloudSession. A call's outcome returns
// through its own Result, while changes of the user travel separately: the session calls the
// listener, which sends the current user to the event sink.
class CloudAuthPlugin {
public:
    CloudAuthPlugin(engine::PluginRegistrar registrar, std::shared_ptr<CloudSession> session)
        : _registrar(std::move(registrar)), _session(std::move(session)),
          _channel(_registrar.messenger(), plugin_channels::kCloudAuth),
          _state(_registrar.messenger(), plugin_channels::kCloudAuthState)
    {
        _state.setStreamHandler({[this](const Value&,
                                     std::shared_ptr<channels::EventSink> sink) -> std::optional<channels::StreamError> {
                                     _sink = std::move(sink);
                                     // The sink is stored first, because emitState sends only
                                     // through _sink. A new subscriber thus gets the present user
                                     // at once instead of waiting for the next change.
                                     emitState();
                                     return std::nullopt;
                                 },
            [this](const Value&) { _sink.reset(); }});
        _listener = _session->addUserListener([this] { emitState(); });
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, Result result) {
            handle(call, std::move(result));
        });
    }
    // The listener captures this, and the session is shared and can outlive the plugin, so it must
    // be removed here.
    ~CloudAuthPlugin() { _session->removeListener(_listener); }

private:
    Value userValue() const { return _session->user() ? _session->user()->toValue() : Value(); }

    // Without an active sink the event is dropped, not queued; the next subscription sends the
    // state as it is then.
    void emitState()
    {
        if (_sink && _sink->isActive()) {
            _sink->success(Value::object({{"user", userValue()}}));
        }
    }

    void handle(const codec::MethodCall& call, Result result)
    {
        const std::string& m = call.method;
        // Until the session has options, only currentUser gets through. Even an unknown method
        // name is answered with the not-initialized error here, not with notImplemented.
        if (m != "currentUser" && !_session->options()) {
            fail(result, CloudSession::notInitialized());
            return;
        }
        // Shared by sign-up and sign-in. It captures the result by copy and not this, so a late
        // answer does not touch the plugin.
        auto userDone = [result](std::optional<CloudError> error, std::optional<User> user) {
            if (error) {
                fail(result, *error);
            } else {
                result->success(user ? user->toValue() : Value());
            }
        };
        if (m == "currentUser") {
            result->success(userValue());
        } else if (m == "createUserWithEmailAndPassword" || m == "signInWithEmailAndPassword") {
            const auto email = textArg(call.arguments, "email");
            const auto password = textArg(call.arguments, "password");
            if (!email || !password) {
                result->error("invalid-argument", "email and password must be texts");
                return;
            }
            if (m == "createUserWithEmailAndPassword") {
                _session->signUp(*email, *password, userDone);
            } else {
                _session->signIn(*email, *password, userDone);
            }
        } else if (m == "sendPasswordResetEmail") {
            const auto email = textArg(call.arguments, "email");
            if (!email) {
                result->error("invalid-argument", "email must be a text");
                return;
            }
            _session->sendPasswordReset(*email, [result](std::optional<CloudError> error) {
                if (error) {
                    fail(result, *error);
                } else {
                    result->success();
                }
            });
        } else if (m == "signOut") {
            // Answered directly, with no callback to wait for.
            _session->signOut();
            result->success();
        } else if (m == "getIdToken") {
            // value() is asked only of an object; with other arguments, or without the key, force
            // stays false.
            const bool force = call.arguments.is_object() && call.arguments.value("forceRefresh", false) == true;
            _session->idToken(force, [result](std::optional<CloudError> error, QString token) {
                if (error) {
                    fail(result, *error);
                } else if (token.isEmpty()) {
                    result->error("unauthenticated", "No user is signed in.");
                } else {
                    result->success(token.toStdString());
                }
            });
        } else {
            result->notImplemented();
        }
    }

    // Members are initialized in this order: _registrar must stay ahead of both channels, which
    // take their messenger from it.
    engine::PluginRegistrar _registrar;
    std::shared_ptr<CloudSession> _session;
    channels::MethodChannel _channel;
    channels::EventChannel _state;
    std::shared_ptr<channels::EventSink> _sink;
    std::uint64_t _listener = 0;
};

} // namespace
} // namespace lumro::plugins::cloud

// The plugin class is local to this file, so other files reach it through this function.
void CloudAuthPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::plugins::cloud::registerPlugin<lumro::plugins::cloud::CloudAuthPlugin>(registrar);
}
