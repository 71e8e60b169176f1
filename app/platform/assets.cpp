/*
 * Both loaders go through openAsset, which reports a missing key as null; loadAsset turns that
 * null into an Exception, which loadAssetText lets through.
 */
#include "app/platform/assets.h"

#include <QCoreApplication>
#include <QFile>

#include "app/platform/exception.h"

namespace lumro {

std::unique_ptr<QIODevice> openAsset(const QString& key)
{
    auto file = std::make_unique<QFile>(QStringLiteral(":/") + key);
    if (file->open(QIODevice::ReadOnly)) {
        return file;
    }
    // A key with ".." anywhere in it, even "a..b.txt", skips the disk lookup. So does every key
    // while no application object exists, since applicationDirPath() needs one.
    if (QCoreApplication::instance() && !key.contains(QLatin1String(".."))) {
        file = std::make_unique<QFile>(QCoreApplication::applicationDirPath() + QStringLiteral("/data/") + key);
        if (file->open(QIODevice::ReadOnly)) {
            return file;
        }
    }
    return nullptr;
}

QByteArray loadAsset(const QString& key)
{
    if (const auto device = openAsset(key)) {
        return device->readAll();
    }
    throw Exception(QStringLiteral("Unable to load asset: ") + key);
}

QString loadAssetText(const QString& key)
{
    return QString::fromUtf8(loadAsset(key));
}

} // namespace lumro
