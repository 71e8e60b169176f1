// The live listeners of one engine over the backend's listener WebSocket: the account's
// ID token first (again after every refresh and sign-in), then one target per document or
// query. A lost connection is opened again with back-off, and every target is listened to
// again, so its next snapshot is the current state. An open connection is pinged, and one
// that hears nothing for a while is closed and opened again: a flow that died without a
// reset heals as a closed one does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QTimer>
#include <QWebSocket>

#include "plugins/cloud_session.h"

namespace lumro::plugins::cloud {

class ListenerConnection : public QObject {
public:
    explicit ListenerConnection(std::shared_ptr<CloudSession> session);
    ~ListenerConnection() override;

    // Each snapshot or error of a target, as the app's event:
    // {targetId, kind: "document", snapshot: {path, exists, data}},
    // {targetId, kind: "query", docs: [{path, exists, data}, ...]},
    // {targetId, kind: "error", code, message} (the target has ended),
    // {kind: "connection", connected} (the service answers again, or stopped answering, or
    // its connection was closed and is not back within a grace; only changes, while there are
    // targets).
    void setSink(std::function<void(const Value& event)> sink) { _sink = std::move(sink); }

    // target is {"document": path} or {"query": {parent, structuredQuery}} in the protocol's form.
    std::optional<CloudError> listen(std::int64_t targetId, Value target);
    void unlisten(std::int64_t targetId);

private:
    struct Target {
        Value message;
        bool isQuery = false;
        bool resumed = false;      // listened to again after a lost connection
        std::optional<Value> last; // the last event delivered
    };

    void open();
    void authenticate();
    void onConnected();
    void onDisconnected();
    void onMessage(const QString& text);
    void handleMessage(const QString& text);
    void sendListen(std::int64_t targetId, Target& target);
    void sendJson(const Value& message);
    void deliver(std::int64_t targetId, Value event);
    void onSilence();
    void heard();
    void report(bool connected);
    [[nodiscard]] Value snapshotOf(const Value& document) const;
    [[nodiscard]] QString pathOf(const std::string& name) const;

    std::shared_ptr<CloudSession> _session;
    std::function<void(const Value&)> _sink;
    QWebSocket _socket;
    QTimer _reconnect;
    QTimer _keepAlive;
    QTimer _silence;   // since the connection was opened or last heard from
    QTimer _lostGrace; // since a connection was closed, until it counts as lost
    std::optional<bool> _reported;
    int _backoffMs = 0;
    bool _connected = false;
    bool _authSent = false; // an auth message is out since the connection opened
    bool _ready = false;    // the auth answer came: listens may go out
    bool _everConnected = false;
    std::uint64_t _authGeneration = 0;
    QString _lastTlsError;
    std::map<std::int64_t, Target> _targets;
    std::uint64_t _userListener = 0;
    std::uint64_t _tokenListener = 0;
};

} // namespace lumro::plugins::cloud
