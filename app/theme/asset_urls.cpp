/*
 * Turns an asset key into a URL that QML can load, trying built-in resources before the asset
 * folder.
 */
#include "app/theme/asset_urls.h"

#include <QFile>
#include <QFileInfo>

#include "app/platform/assets.h"

namespace lumro {

QUrl assetUrl(const QString& key)
{
    if (key.isEmpty()) {
        return {};
    }
    // QFile takes a resource path as ":/key", while a QUrl needs the "qrc:/key" form.
    if (QFile::exists(QStringLiteral(":/") + key)) {
        return QUrl(QStringLiteral("qrc:/") + key);
    }
    const QString path = assets::pathFor(key);
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        return {};
    }
    return QUrl::fromLocalFile(path);
}

QUrl AssetUrls::url(const QString& key) const
{
    const QUrl found = assetUrl(key);
    if (found.isEmpty()) {
        qWarning("Assets: no asset \"%s\"", qPrintable(key));
    }
    return found;
}

} // namespace lumro
