// The listening button in the middle of the stage: a progress indicator until the engine is
// ready, then the listening pictures (on: a still layer under an animated one; off: one
// picture); a tap switches listening and tells the usage hooks.
#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "app/observable_property.h"

namespace lumro {

class AnalyticsService;
class AppState;

class LumroButtonModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(bool listening READ listening NOTIFY listeningChanged)
    Q_PROPERTY(QString onBottomLayerKey READ onBottomLayerKey CONSTANT)
    Q_PROPERTY(QString onTopLayerKey READ onTopLayerKey CONSTANT)
    Q_PROPERTY(QString offKey READ offKey CONSTANT)

public:
    static constexpr const char* kOnBottomLayer = "assets/images/AILogoOn_BottomLayer.png";
    static constexpr const char* kOnTopLayer = "assets/images/AILogoOn_TopLayer.gif";
    static constexpr const char* kOff = "assets/images/AILogoOff_3.png";

    explicit LumroButtonModel(QObject* parent = nullptr);
    LumroButtonModel(AppState& state, QObject* parent = nullptr);
    ~LumroButtonModel() override;

    [[nodiscard]] bool ready() const { return _ready.value(); }
    [[nodiscard]] bool listening() const { return _listening.value(); }
    [[nodiscard]] QString onBottomLayerKey() const { return QString::fromLatin1(kOnBottomLayer); }
    [[nodiscard]] QString onTopLayerKey() const { return QString::fromLatin1(kOnTopLayer); }
    [[nodiscard]] QString offKey() const { return QString::fromLatin1(kOff); }

    // Listening off when on, on when off; nothing until the engine is ready.
    Q_INVOKABLE void toggle();

Q_SIGNALS:
    void readyChanged();
    void listeningChanged();

private:
    AppState& _state;
    std::unique_ptr<AnalyticsService> _analytics;
    ObservableProperty<bool> _ready;
    ObservableProperty<bool> _listening;
};

} // namespace lumro
