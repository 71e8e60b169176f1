// The pages' orientation requests, for QML (Orientation.forcePortrait()). They go to
// OrientationManager without waiting and have no effect on the desktop.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace lumro {

class OrientationRequests : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Orientation)
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE void forcePortrait();
    Q_INVOKABLE void forceLandscape();
    Q_INVOKABLE void enterImmersiveSticky();
};

} // namespace lumro
