/*
 * Turns an asset key into a file URL after checking the disk; a directory yields nothing.
 */
#include "app/widgets/asset_files.h"

#include <QFileInfo>

#include "app/platform/assets.h"

namespace lumro {

QUrl AssetFiles::url(const QString& key) const
{
    const QString path = assets::pathFor(key);
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        return {};
    }
    return QUrl::fromLocalFile(path);
}

} // namespace lumro
