// The screen tint for QML (PaletteTint.color): the palette provider's displayed colour, else
// its target; hasColor is false while it has neither. colorChanged fires on every change the
// provider tells, each step of a fade included.
#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/platform/subscription.h"

class QJSEngine;
class QQmlEngine;

namespace lumro {

class PaletteProvider;

class PaletteTint : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor color READ color NOTIFY colorChanged)
    Q_PROPERTY(bool hasColor READ hasColor NOTIFY colorChanged)

public:
    // provider must outlive this object. (No default constructor: QML would make its own
    // singleton with one instead of calling create().)
    explicit PaletteTint(PaletteProvider& provider, QObject* parent = nullptr);
    ~PaletteTint() override;

    // The QML singleton: the instance made current by setInstance (C++ keeps ownership).
    static PaletteTint* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);
    static void setInstance(PaletteTint* tint);
    [[nodiscard]] static PaletteTint* instance();

    [[nodiscard]] PaletteProvider& provider() const { return _provider; }
    // Transparent while there is no colour.
    [[nodiscard]] QColor color() const;
    [[nodiscard]] bool hasColor() const;

Q_SIGNALS:
    void colorChanged();

private:
    PaletteProvider& _provider;
    Subscription _listening;
};

} // namespace lumro
