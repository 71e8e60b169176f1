/*
 * Gives QML a single view object over the app state and converts the state's optionals and enums
 * into types QML can show. create() prefers the view registered through setInstance and otherwise
 * falls back to a lazily built one.
 */
#include "app/app_state_view.h"

#include <QJSEngine>

namespace lumro {
namespace {

// A QPointer turns null when the registered view is destroyed, so create() then falls back instead
// of returning a dangling pointer.
QPointer<AppStateView>& currentView()
{
    static QPointer<AppStateView> view;
    return view;
}

} // namespace

AppStateView::AppStateView(AppState& state, QObject* parent) : QObject(parent), _state(state) {}

AppStateView::~AppStateView() = default;

AppStateView* AppStateView::create(QQmlEngine*, QJSEngine*)
{
    AppStateView* view = currentView();
    if (!view) {
        // The process-wide AppState, made when a screen first reads it; never freed, as it.
        static AppStateView* const process = new AppStateView(AppState::instance());
        view = process;
    }
    // The QML engine would otherwise own the singleton and delete an object that a later engine is
    // handed again.
    QJSEngine::setObjectOwnership(view, QJSEngine::CppOwnership);
    return view;
}

void AppStateView::setInstance(AppStateView* view)
{
    currentView() = view;
}

AppStateView* AppStateView::instance()
{
    // Null until setInstance was called; the fallback view made in create() is not registered
    // here.
    return currentView();
}

QVariant AppStateView::asrProgress() const
{
    const std::optional<double>& progress = _asrProgress.value();
    return progress ? QVariant(*progress) : QVariant();
}

QString AppStateView::mood() const
{
    return moodName(_mood.value());
}

QString AppStateView::location() const
{
    return locationDisplayName(_location.value());
}

QString AppStateView::musicPlayerState() const
{
    return playerStateName(_musicPlayerState.value());
}

} // namespace lumro
