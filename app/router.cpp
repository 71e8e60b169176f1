/*
 * Keeps a stack of route names and tells the view by signal which page file to show. push, replace
 * and pop change the stack first and emit afterwards, so a slot that reads currentRoute sees the
 * new route. One router is shared through a static pointer, which must be set before QML asks for
 * its singleton.
 */
#include "app/router.h"

#include <QJSEngine>
#include <QQuickItem>

#include "app/after_frame.h"
#include "app/helpers/orientation_manager.h"
#include "app/platform/cloud.h"

namespace lumro {
namespace {

// The QPointer turns null when the router is destroyed, so instance() then gives null instead of a
// dangling pointer.
QPointer<Router>& currentRouter()
{
    static QPointer<Router> router;
    return router;
}

} // namespace

Router::Router(CloudAuth* auth, QObject* parent) : QObject(parent), _auth(auth) {}

Router::~Router() = default;

Router* Router::create(QQmlEngine*, QJSEngine*)
{
    Router* router = currentRouter();
    if (!router) {
        qFatal("Router: no instance was set before the screens were loaded");
    }
    // Without this the QML engine would own the singleton and delete it along with itself.
    QJSEngine::setObjectOwnership(router, QJSEngine::CppOwnership);
    return router;
}

void Router::setInstance(Router* router)
{
    currentRouter() = router;
}

Router* Router::instance()
{
    return currentRouter();
}

QString Router::pageFor(const QString& route)
{
    if (route == QLatin1String("/home")) {
        return QStringLiteral("HomePage");
    }
    if (route == QLatin1String("/login")) {
        return QStringLiteral("LoginPage");
    }
    if (route == QLatin1String("/signup")) {
        return QStringLiteral("SignupPage");
    }
    if (route == QLatin1String("/theme-showcase")) {
        return QStringLiteral("ThemeShowcase");
    }
    return QStringLiteral("LoadingPage");
}

QUrl Router::pageUrl(const QString& route)
{
    return QUrl(QStringLiteral("qrc:/lumro/Lumro/App/pages/%1.qml").arg(pageFor(route)));
}

void Router::start()
{
    if (_routes.isEmpty()) {
        push(QStringLiteral("/"));
    }
}

void Router::push(const QString& route)
{
    _routes.push_back(route);
    Q_EMIT pushed(pageUrl(route));
    Q_EMIT currentRouteChanged();
}

void Router::replace(const QString& route)
{
    // An empty stack has no last entry to overwrite.
    if (_routes.isEmpty()) {
        push(route);
        return;
    }
    _routes.last() = route;
    Q_EMIT replaced(pageUrl(route));
    Q_EMIT currentRouteChanged();
}

void Router::pop()
{
    // The bottom route stays: ["/login", "/signup"] pops to ["/login"], and another pop does
    // nothing.
    if (!canPop()) {
        return;
    }
    _routes.removeLast();
    Q_EMIT popped();
    Q_EMIT currentRouteChanged();
}

QString Router::routeFromLoadingPage() const
{
    const CloudAuth& auth = _auth ? *_auth : cloud::auth();
    return auth.currentUser() ? QStringLiteral("/home") : QStringLiteral("/login");
}

void Router::loadingPageStarted(QQuickItem* page)
{
    startDetached(OrientationManager::forcePortrait());
    if (!page) {
        return;
    }
    // The router may be gone when the frame arrives, so the callback holds a guarded pointer.
    QPointer<Router> self(this);
    afterNextFrame(page, [self] {
        // Only while the loading page is the page on screen.
        if (self && pageFor(self->currentRoute()) == QLatin1String("LoadingPage")) {
            self->replace(self->routeFromLoadingPage());
        }
    });
}

} // namespace lumro
