// Assets by key: the built-in resources first, then the engine's asset folder, never a file
// outside it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/platform/assets.h"
#include "app/platform/exception.h"

using namespace lumro;

TEST(Assets, KeysResolveInsideTheAssetFolderOnly)
{
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("app_assets/assets/fonts")));
    // ASSERT_TRUE returns only from this lambda. The test body goes on after a failed write.
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    write(root.filePath(QStringLiteral("app_assets/assets/fonts/a.ttf")), "font");
    // Lies beside the asset folder and really exists, so the empty results below come from the
    // folder rule and not from a missing file.
    write(root.filePath(QStringLiteral("secret.txt")), "secret");
    assets::setFolder(root.filePath(QStringLiteral("app_assets")));

    // Keys are relative to app_assets: "assets/../../secret.txt" climbs back to app_assets, then
    // to root, and would reach the file.
    const std::pair<const char*, std::optional<QByteArray>> table[] = {
        {"assets/fonts/a.ttf", QByteArray("font")},
        {"assets/fonts/missing.ttf", std::nullopt},
        {"../secret.txt", std::nullopt},
        {"assets/../../secret.txt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [key, expected] : table) {
        EXPECT_EQ(findAsset(QString::fromLatin1(key)), expected) << key;
    }
    EXPECT_TRUE(findAsset(root.filePath(QStringLiteral("secret.txt"))) == std::nullopt);
    EXPECT_THROW((void)loadAsset(QStringLiteral("assets/fonts/missing.ttf")), Exception);

    // The folder setting outlives this test, while QTemporaryDir deletes the directory. The font
    // is still on disk here, so the empty result shows the setting is gone.
    assets::setFolder({});
    EXPECT_EQ(findAsset(QStringLiteral("assets/fonts/a.ttf")), std::nullopt);
}
