// The three-dot animation while speech is decoded: ".", "..", "...", "." at 400 ms steps,
// from the model's creation until it goes (EllipsisAnimation.qml shows the text).
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/platform/clock.h"

namespace lumro {

class EllipsisModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString text READ text NOTIFY countChanged)

public:
    static constexpr Millis kStep{400};

    explicit EllipsisModel(QObject* parent = nullptr) : EllipsisModel(Clock::system(), parent) {}
    explicit EllipsisModel(Clock& clock, QObject* parent = nullptr);
    ~EllipsisModel() override;

    [[nodiscard]] int count() const { return _count; }
    [[nodiscard]] QString text() const { return QString(_count, QLatin1Char('.')); }

Q_SIGNALS:
    void countChanged();

private:
    int _count = 1;
    TimerHandle _timer;
};

} // namespace lumro
