// The app's pictures for QML: the URL of an asset key ("assets/images/casual.png"), among the
// resources built into the app or in the engine's asset folder, as the asset store reads them.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace lumro {

// The URL of an asset key: "qrc:/<key>" for a built-in resource, else the file's URL in the
// asset folder; an empty URL when the app has no such asset.
[[nodiscard]] QUrl assetUrl(const QString& key);

class AssetUrls : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Assets)
    QML_SINGLETON

public:
    using QObject::QObject;
    // A missing asset prints a warning (which fails the screen tests) and gives "".
    Q_INVOKABLE QUrl url(const QString& key) const;
};

} // namespace lumro
