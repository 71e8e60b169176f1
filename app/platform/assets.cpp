#include "app/platform/assets.h"

#include <QDir>
#include <QFile>

#include "app/platform/exception.h"

namespace lumro {
namespace {

QString& assetFolder()
{
    static QString folder;
    return folder;
}

bool readFile(const QString& path, QByteArray& out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    out = file.readAll();
    return true;
}

} // namespace

void assets::setFolder(const QString& folder)
{
    assetFolder() = folder.isEmpty() ? QString() : QDir::cleanPath(folder);
}

QString assets::folder()
{
    return assetFolder();
}

QString assets::pathFor(const QString& key)
{
    if (assetFolder().isEmpty() || key.isEmpty() || QDir::isAbsolutePath(key)) {
        return {};
    }
    const QString path = QDir::cleanPath(assetFolder() + QLatin1Char('/') + key);
    if (!path.startsWith(assetFolder() + QLatin1Char('/'))) {
        return {};
    }
    return path;
}

std::optional<QByteArray> findAsset(const QString& key)
{
    QByteArray bytes;
    if (readFile(QStringLiteral(":/") + key, bytes)) {
        return bytes;
    }
    const QString onDisk = assets::pathFor(key);
    if (!onDisk.isEmpty() && readFile(onDisk, bytes)) {
        return bytes;
    }
    return std::nullopt;
}

QByteArray loadAsset(const QString& key)
{
    if (std::optional<QByteArray> bytes = findAsset(key)) {
        return *std::move(bytes);
    }
    throw Exception(QStringLiteral("Unable to load asset: ") + key);
}

QString loadAssetText(const QString& key)
{
    return QString::fromUtf8(loadAsset(key));
}

} // namespace lumro
