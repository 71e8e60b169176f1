// Files of the engine's asset folder for QML (AssetFiles.url("assets/images/...")).
#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace lumro {

class AssetFiles : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // The asset's file as a URL; empty when the app has no such file, so that an image
    // bound to it shows nothing instead of warning.
    Q_INVOKABLE QUrl url(const QString& key) const;
};

} // namespace lumro
