// The route table and the page on screen. Every route is a full page; the initial route is
// "/" (the loading page), which any unknown name shows too. Pages are replaced on the
// normal road ("/" -> "/home" or "/login", "/login" -> "/home", "/home" -> "/login"); a
// page pushed by its route name ("/signup", "/theme-showcase") goes back with pop().
// C++ picks the page; Main.qml only shows it in its StackView.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace lumro {

class CloudAuth;

class Router : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString currentRoute READ currentRoute NOTIFY currentRouteChanged)
    Q_PROPERTY(bool canPop READ canPop NOTIFY currentRouteChanged)

public:
    // auth tells whether a user is signed in; null: the installed cloud client. (No default
    // constructor: QML would make its own singleton with one instead of calling create().)
    explicit Router(CloudAuth* auth, QObject* parent = nullptr);
    ~Router() override;

    // The QML singleton: the instance made current by setInstance (C++ keeps ownership).
    static Router* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);
    static void setInstance(Router* router);
    [[nodiscard]] static Router* instance();

    // The page component (a name of the Lumro.App module) for a route name.
    [[nodiscard]] static QString pageFor(const QString& route);
    // Where that page's QML file lies among the app's resources.
    [[nodiscard]] static QUrl pageUrl(const QString& route);

    [[nodiscard]] QString currentRoute() const { return _routes.isEmpty() ? QString() : _routes.last(); }
    [[nodiscard]] bool canPop() const { return _routes.size() > 1; }
    [[nodiscard]] QStringList routes() const { return _routes; }

    // Shows the initial route "/"; once, further calls change nothing.
    Q_INVOKABLE void start();
    Q_INVOKABLE void push(const QString& route);
    Q_INVOKABLE void replace(const QString& route);
    Q_INVOKABLE void pop();

    // The loading page's start: asks for portrait orientation and, after the page's first
    // frame, replaces it with "/home" when a user is signed in, else with "/login". Decided
    // once per page; a page that is gone by then decides nothing.
    Q_INVOKABLE void loadingPageStarted(QQuickItem* page);
    // The decision itself, without waiting for a frame.
    [[nodiscard]] QString routeFromLoadingPage() const;

Q_SIGNALS:
    void currentRouteChanged();
    // The page to show on top of the current one, in its place, or back to the one before.
    void pushed(const QUrl& page);
    void replaced(const QUrl& page);
    void popped();

private:
    CloudAuth* _auth;
    QStringList _routes;
};

} // namespace lumro
