#include "app/platform/assets.h"

#include <mutex>

#include <QDir>
#include <QFile>

#include "app/platform/exception.h"

namespace lumro {
namespace {

// Set on the event loop at start and at the end, read by workers too.
std::mutex folderMutex;
QString& assetFolder()
{
    static QString folder;
    return folder;
}

} // namespace

void assets::setFolder(const QString& folder)
{
    const std::lock_guard lock(folderMutex);
    assetFolder() = folder.isEmpty() ? QString() : QDir::cleanPath(folder);
}

QString assets::folder()
{
    const std::lock_guard lock(folderMutex);
    return assetFolder();
}

QString assets::pathFor(const QString& key)
{
    const QString root = folder();
    if (root.isEmpty() || key.isEmpty() || QDir::isAbsolutePath(key)) {
        return {};
    }
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + key);
    if (!path.startsWith(root + QLatin1Char('/'))) {
        return {};
    }
    return path;
}

std::unique_ptr<QIODevice> openAsset(const QString& key)
{
    auto file = std::make_unique<QFile>(QStringLiteral(":/") + key);
    if (file->open(QIODevice::ReadOnly)) {
        return file;
    }
    if (const QString onDisk = assets::pathFor(key); !onDisk.isEmpty()) {
        file = std::make_unique<QFile>(onDisk);
        if (file->open(QIODevice::ReadOnly)) {
            return file;
        }
    }
    return nullptr;
}

std::optional<QByteArray> findAsset(const QString& key)
{
    if (const auto device = openAsset(key)) {
        return device->readAll();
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
