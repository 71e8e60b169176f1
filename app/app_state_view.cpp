#include "app/app_state_view.h"

#include <QJSEngine>

namespace lumro {
namespace {

QPointer<AppStateView>& current()
{
    static QPointer<AppStateView> view;
    return view;
}

} // namespace

AppStateView::AppStateView(AppState& state, QObject* parent) : QObject(parent), _state(state) {}

AppStateView::~AppStateView() = default;

AppStateView* AppStateView::create(QQmlEngine*, QJSEngine*)
{
    AppStateView* view = current();
    if (!view) {
        qFatal("AppState: no instance was set before a screen that reads it was loaded");
    }
    QJSEngine::setObjectOwnership(view, QJSEngine::CppOwnership);
    return view;
}

void AppStateView::setInstance(AppStateView* view)
{
    current() = view;
}

AppStateView* AppStateView::instance()
{
    return current();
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
