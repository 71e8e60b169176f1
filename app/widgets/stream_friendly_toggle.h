// The "Stream Friendly" switch, placed by the side drawer and the settings tab: it shows
// the filter and, when enabled, any change flips it through the app state.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/observable_property.h"

namespace lumro {

class AppState;

class StreamFriendlyToggleModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool on READ on NOTIFY onChanged)

public:
    explicit StreamFriendlyToggleModel(QObject* parent = nullptr);
    StreamFriendlyToggleModel(AppState& state, QObject* parent = nullptr);
    ~StreamFriendlyToggleModel() override;

    [[nodiscard]] bool on() const { return _on.value(); }
    // The switch's change; its new value is not passed: the app state flips its own.
    Q_INVOKABLE void toggle();

Q_SIGNALS:
    void onChanged();

private:
    AppState& _state;
    ObservableProperty<bool> _on;
};

} // namespace lumro
