// Every picture that the app's screens name is among the built program's assets and reads
// as a picture: the tile pictures of the icon tables and the others the screens show.
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QTest>

#include "app/widgets/mood_location_icons.h"
#include "tests/support/screen_harness.h"

namespace lumro {

class AppPicturesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The pictures of the tiles, and the others the screens name, among the built program's
    // assets and readable as pictures.
    void everyNamedPictureIsAmongTheBuiltAssets_data()
    {
        QTest::addColumn<QString>("key");
        QStringList keys = tilePictureAssets();
        keys << QStringLiteral("assets/images/MountainDay9.png") << QStringLiteral("assets/images/AILogoOn_BottomLayer.png")
             << QStringLiteral("assets/images/AILogoOn_TopLayer.gif") << QStringLiteral("assets/images/AILogoOff_3.png")
             << QStringLiteral("assets/images/8_Logo_Reg_White_Transparent.svg")
             << QStringLiteral("assets/logos/8_Logo_Reg_White_Transparent.png")
             << QStringLiteral("assets/images/alt-screen-frame.jpeg");
        QCOMPARE(keys.size(), 29 + 7);
        for (const QString& key : keys) {
            QTest::newRow(qPrintable(key)) << key;
        }
    }

    void everyNamedPictureIsAmongTheBuiltAssets()
    {
        QFETCH(QString, key);
        const QString path = QDir(test::buildAssetsFolder()).filePath(key);
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
        QImageReader reader(path);
        QVERIFY2(reader.canRead(), qPrintable(path + QStringLiteral(": ") + reader.errorString()));
        const QSize size = reader.size();
        QVERIFY2(size.width() > 0 && size.height() > 0, qPrintable(path));
    }

    // Every frame of the animation is a frame of the whole window: it asks for no more than
    // 12.5 a second.
    void theAnimationHasFramesAtItsOwnRate()
    {
        QImageReader reader(QDir(test::buildAssetsFolder()).filePath(QStringLiteral("assets/images/AILogoOn_TopLayer.gif")));
        QVERIFY(reader.supportsAnimation());
        int frames = 0;
        for (; !reader.read().isNull(); ++frames) {
            QVERIFY2(reader.nextImageDelay() >= 80,
                qPrintable(QStringLiteral("frame %1: %2 ms").arg(frames).arg(reader.nextImageDelay())));
        }
        QVERIFY(frames > 1);
    }
};

} // namespace lumro

QTEST_MAIN(lumro::AppPicturesTest)
#include "app_pictures_test.moc"
