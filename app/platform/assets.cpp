#include "app/platform/assets.h"

#include <QCoreApplication>
#include <QFile>

#include "app/platform/exception.h"

namespace lumro {
namespace {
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

QByteArray loadAsset(const QString& key)
{
    QByteArray bytes;
    if (readFile(QStringLiteral(":/") + key, bytes)) {
        return bytes;
    }
    if (QCoreApplication::instance()) {
        const QString onDisk = QCoreApplication::applicationDirPath() + QStringLiteral("/data/") + key;
        if (!key.contains(QLatin1String("..")) && readFile(onDisk, bytes)) {
            return bytes;
        }
    }
    throw Exception(QStringLiteral("Unable to load asset: ") + key);
}

QString loadAssetText(const QString& key)
{
    return QString::fromUtf8(loadAsset(key));
}

} // namespace lumro
