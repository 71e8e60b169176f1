// The background picture on screen, through the background showcase page: the picture
// covers the area and its tint reaches the page; the logo on black while it loads; the
// mountain picture when the download or the decoding fails; the error view when the
// mountain picture is missing too.
#include <QDir>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "app/app_state.h"
#include "app/platform/assets.h"
#include "app/platform/exception.h"
#include "app/providers/palette_provider.h"
#include "app/widgets/background_image_widget.h"
#include "app/widgets/palette_tint.h"
#include "app/widgets/picture_tint.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

// Shows the background page in a real window with a made-up download and checks the pixels and the
// tint text it ends with. Each test picks an asset folder, installs sources whose fetch and
// extract behave as asked, sets the shown image, and only then opens the page. What the page draws
// is read from window grabs, mostly at point (10, 10), away from the logo in the middle. The
// image, palette and tint are shared through installed pointers, so the cleanup after each test
// takes these out before the objects go.
const QColor kSteel(0x33, 0x66, 0x99);
const QUrl kShowcase(QStringLiteral("qrc:/lumro/Lumro/App/pages/BackgroundShowcase.qml"));

// Compares channel by channel, so one channel too far off is enough to fail. With the default of
// 6, a red of 0x33 (51) matches 57 but not 58.
bool near(const QColor& a, const QColor& b, int tolerance = 6)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// Pixels in the middle of the window that are nearly white.
int whitePixelsInTheMiddle(const QImage& shot)
{
    int count = 0;
    // A centred square of 160 by 160, 25600 pixels in all. QRect's bottom() and right() are the
    // last row and column inside it, hence the <= in the loops.
    const QRect middle(shot.width() / 2 - 80, shot.height() / 2 - 80, 160, 160);
    for (int y = middle.top(); y <= middle.bottom(); ++y) {
        for (int x = middle.left(); x <= middle.right(); ++x) {
            count += shot.pixelColor(x, y).lightness() > 240 ? 1 : 0;
        }
    }
    return count;
}

} // namespace

class BackgroundImageScreenTest : public QObject {
    Q_OBJECT

private:
    // What the fetch does: file returns the given path, never stays waiting, fails throws.
    enum class Download { file, never, fails };

    QTemporaryDir _files;
    ShownImageSource _image;
    std::unique_ptr<PaletteProvider> _palette;
    // Built on *_palette, so it must be reset before the palette.
    std::unique_ptr<PaletteTint> _tint;
    Completer<QString> _never;
    QString _assetFolder;

    // The sources keep plain pointers to _image and _palette; cleanup() installs empty sources
    // before it resets the palette. An empty file is fine for never and fails, which don't read
    // it.
    void install(Download download, const QString& file)
    {
        BackgroundImageSources sources;
        sources.image = &_image;
        sources.palette = _palette.get();
        // The address passed in is ignored: the answer depends only on the download kind, so no
        // network is needed.
        sources.fetch = [download, file, never = _never](QString) -> Task<QString> {
            if (download == Download::fails) {
                throw Exception("HTTP 404");
            }
            if (download == Download::never) {
                co_return co_await never;
            }
            co_return file;
        };
        // A fetched file gets its tint from the real extraction. Otherwise this throws, so the
        // loading test can count on "No tint".
        sources.extract = [download, file](QString) -> Task<std::optional<Argb>> {
            if (download != Download::file) {
                throw Exception("No picture");
            }
            co_return picture_tint::ofFile(file);
        };
        BackgroundImageSources::install(std::move(sources));
    }

    void showPicture()
    {
        // The address only has to be there; the fake fetch doesn't look at it.
        _image.set(std::make_shared<const ShownImage>(ShownImage{QStringLiteral("https://pictures.example/steel.png"),
            std::nullopt}));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_files.isValid());
        QImage steel(320, 180, QImage::Format_RGB32);
        // One flat colour, so whichever pixel is sampled, and however the picture is scaled, the
        // expected value is the same.
        steel.fill(kSteel);
        QVERIFY(steel.save(_files.filePath(QStringLiteral("steel.png"))));
        QFile garbage(_files.filePath(QStringLiteral("garbage.png")));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        // Named like a PNG but holding plain text: the fetch succeeds and the failure comes only
        // at decoding.
        garbage.write("not a picture");
        garbage.close();
        // Kept so that cleanup() can put it back after tests that point the assets elsewhere.
        _assetFolder = assets::folder();
    }

    // A fresh tint for each test.
    void init()
    {
        _palette = std::make_unique<PaletteProvider>();
        _tint = std::make_unique<PaletteTint>(*_palette);
        PaletteTint::setInstance(_tint.get());
    }

    // Undoes the setup in order: the image and sources first, as they refer to the palette, then
    // the tint, then the palette under it.
    void cleanup()
    {
        _image.set(nullptr);
        BackgroundImageSources::install({});
        assets::setFolder(_assetFolder);
        _tint.reset();
        _palette.reset();
    }

    // Ends the wait of any fetch still held by the loading test; no test needs it pending after
    // this.
    void cleanupTestCase() { _never.failWith(Exception("over")); }

    void thePictureCoversTheAreaAndItsTintReachesThePage()
    {
        assets::setFolder(test::buildAssetsFolder());
        install(Download::file, _files.filePath(QStringLiteral("steel.png")));
        showPicture();
        test::ScreenHarness harness;
        QVERIFY(harness.show(kShowcase));
        // The tint has to be exact, 33 66 99 as in kSteel, while the pixel below may differ
        // slightly after drawing.
        QTRY_VERIFY(harness.findText(QStringLiteral("Tint #336699")));
        QTRY_VERIFY(near(harness.grab().pixelColor(10, 10), kSteel));
        harness.saveShot(QStringLiteral("background-picture"));
    }

    void theLogoOnBlackWhileThePictureLoads()
    {
        assets::setFolder(test::buildAssetsFolder());
        install(Download::never, {});
        showPicture();
        test::ScreenHarness harness;
        QVERIFY(harness.show(kShowcase));
        // More than 200 near-white pixels of the 25600 are enough to tell that the logo is up.
        // Waiting for it first means the black corner is checked on a page that has drawn
        // something.
        QTRY_VERIFY(whitePixelsInTheMiddle(harness.grab()) > 200);
        QCOMPARE(harness.grab().pixelColor(10, 10), QColor(Qt::black));
        QVERIFY(harness.findText(QStringLiteral("No tint")));
        harness.saveShot(QStringLiteral("background-loading"));
    }

    void failuresFallBackToTheMountainsThenToTheErrorView_data()
    {
        // The enum travels as an int, since it has no metatype of its own; the test casts it back.
        QTest::addColumn<int>("download");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("withAssets");
        QTest::addColumn<QString>("text"); // empty: the mountains' sky at the top left
        QTest::newRow("download fails") << int(Download::fails) << "" << true << "";
        QTest::newRow("picture does not decode") << int(Download::file) << "garbage.png" << true << "";
        QTest::newRow("no mountains either") << int(Download::fails) << "" << false << "Image failed to load";
    }

    void failuresFallBackToTheMountainsThenToTheErrorView()
    {
        QFETCH(int, download);
        QFETCH(QString, file);
        QFETCH(bool, withAssets);
        QFETCH(QString, text);
        // The folder "none" is never created, so the mountain picture can't be found there either.
        assets::setFolder(withAssets ? test::buildAssetsFolder() : _files.filePath(QStringLiteral("none")));
        install(static_cast<Download>(download), file.isEmpty() ? QString() : _files.filePath(file));
        showPicture();
        test::ScreenHarness harness;
        if (file == QLatin1String("garbage.png")) {
            // Must be registered before the page is shown, because the warning comes while the
            // picture loads. If it never comes, the test fails, which proves that decoding was
            // tried.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Error decoding: .*garbage.png")));
        }
        QVERIFY(harness.show(kShowcase));
        if (text.isEmpty()) {
            // The mountain picture, scaled to cover the window, at the top left.
            const QImage mountains(assets::pathFor(BackgroundImageState::kFallbackAsset));
            QVERIFY(!mountains.isNull());
            // Expanding keeps the proportions and fills both sides: a 2000 by 1000 picture in a
            // 1280 by 720 window would become 1440 by 720. The wider tolerance of 12 leaves room
            // for differences between this scaling and the one on screen.
            const QImage covered = mountains.scaled(harness.window().size(), Qt::KeepAspectRatioByExpanding);
            QTRY_VERIFY(near(harness.grab().pixelColor(10, 10), covered.pixelColor(10, 10), 12));
        } else {
            QTRY_VERIFY(harness.findText(text));
            QCOMPARE(harness.grab().pixelColor(10, 10), QColor(Qt::black));
        }
        // Row names become file names: "download fails" is saved as background-download-fails.
        harness.saveShot(QStringLiteral("background-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    }
};

} // namespace lumro

QTEST_MAIN(lumro::BackgroundImageScreenTest)
#include "background_image_screen_test.moc"
