// The network manager of a client that may outlive the application object, as the
// process-wide clients held by statics do. The manager goes in the application object's end,
// while Qt's network stack still stands: deleted after it, a manager that spoke TLS brings
// Qt's TLS backend up again without an application, which Qt reports as a connect with a
// null object ("invalid nullptr parameter").
#pragma once

#include <QPointer>

class QNetworkAccessManager;

namespace lumro {

class AppNetworkManager {
public:
    AppNetworkManager();
    ~AppNetworkManager();
    AppNetworkManager(const AppNetworkManager&) = delete;
    AppNetworkManager& operator=(const AppNetworkManager&) = delete;

    // Null once the application object has ended.
    [[nodiscard]] QNetworkAccessManager* get() const;

private:
    QPointer<QNetworkAccessManager> _manager;
};

} // namespace lumro
