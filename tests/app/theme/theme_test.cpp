// The shipped fonts: each file gives its family, every icon of the icon table is in its
// style's file, the theme's text styles resolve to the shipped families, and emoji in text
// come out in colour.
#include <QDir>
#include <QFontDatabase>
#include <QJSValue>
#include <QQuickItem>
#include <QRawFont>
#include <QTest>

#include "app/theme/app_fonts.h"
#include "app/theme/icon_font.h"
#include "app/ui_engine.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

QString fontFolder()
{
    return QDir(test::buildAssetsFolder()).filePath(QString::fromLatin1(AppFonts::kFolderKey));
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with the suffix _data supplies the rows for
// the slot it is named after.
class ThemeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the other slots. If it fails, Qt Test runs none of them, as without the
    // fonts their results would mean little.
    void initTestCase()
    {
        const QStringList families = ui::loadFonts(test::buildAssetsFolder());
        for (const char* family :
            {"Inter", "Noto Serif Display", "Noto Color Emoji", "Font Awesome 6 Free", "Font Awesome 6 Brands"}) {
            QVERIFY2(families.contains(QString::fromLatin1(family)), family);
        }
    }

    void eachShippedFileGivesItsFamily_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("family");
        // Rows come from the app's own table, so a font added there is tested without a change
        // here.
        for (const ShippedFont& font : AppFonts::files()) {
            QTest::newRow(font.file) << QString::fromLatin1(font.file) << QString::fromLatin1(font.family);
        }
    }

    void eachShippedFileGivesItsFamily()
    {
        QFETCH(QString, file);
        QFETCH(QString, family);
        // Adding the file by itself gives an id for just this file; asking the whole database
        // could find the family through another one. The id is -1 when the file cannot be loaded.
        const int id = QFontDatabase::addApplicationFont(QDir(fontFolder()).filePath(file));
        QVERIFY2(id >= 0, qPrintable(file));
        QVERIFY(QFontDatabase::applicationFontFamilies(id).contains(family));
    }

    void theIconFontHasEveryIconTheAppUses_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<uint>("codePoint");
        for (const IconGlyph& glyph : IconFont::glyphs()) {
            // The icon's style picks the font file, so an icon listed under the wrong style fails
            // even if another file has it.
            QTest::newRow(glyph.name) << IconFont::file(glyph.style) << uint(glyph.codePoint);
        }
    }

    void theIconFontHasEveryIconTheAppUses()
    {
        QFETCH(QString, file);
        QFETCH(uint, codePoint);
        // QRawFont reads this one file without any font matching, so no other font can stand in
        // for a missing icon. The size of 40 does not affect the check.
        const QRawFont font(QDir(fontFolder()).filePath(file), 40);
        QVERIFY2(font.isValid(), qPrintable(file));
        // Prints the code point in hexadecimal, the form in which icon tables usually give it.
        QVERIFY2(font.supportsCharacter(codePoint), qPrintable(QString::number(codePoint, 16)));
    }

    void theTextStylesUseTheShippedFamilies_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<int>("weight");
        QTest::newRow("display large") << "displayLarge"
                                       << "Noto Serif Display" << 32 << 700;
        QTest::newRow("display medium") << "displayMedium"
                                        << "Noto Serif Display" << 28 << 700;
        QTest::newRow("display small") << "displaySmall"
                                       << "Noto Serif Display" << 24 << 700;
        QTest::newRow("body large") << "bodyLarge"
                                    << "Inter" << 16 << 400;
        QTest::newRow("body medium") << "bodyMedium"
                                     << "Inter" << 14 << 400;
        QTest::newRow("body small") << "bodySmall"
                                    << "Inter" << 12 << 400;
        QTest::newRow("label large") << "labelLarge"
                                     << "Inter" << 16 << 600;
        QTest::newRow("raised button") << "raisedButton"
                                       << "Inter" << 16 << 600;
        QTest::newRow("text button") << "textButton"
                                     << "Inter" << 14 << 500;
        QTest::newRow("dialog title") << "dialogTitle"
                                      << "Noto Serif Display" << 20 << 700;
    }

    // What the font engine actually picked for a text in each style.
    void theTextStylesUseTheShippedFamilies()
    {
        QFETCH(QString, style);
        QFETCH(QString, family);
        QFETCH(int, pixelSize);
        QFETCH(int, weight);
        test::ScreenHarness harness(QSize(400, 100));
        // Both %1 markers are replaced by the one arg() call, so font and colour come from the
        // same style.
        QQuickItem* text = harness.showQml(QStringLiteral(R"(
            import QtQuick
            import Lumro.Theme
            Text { text: "Aa"; font: AppTheme.%1.font; color: AppTheme.%1.color }
        )")
                                               .arg(style)
                                               .toUtf8());
        QVERIFY(text);
        // The font property would only repeat what was asked for, while fontInfo tells what was
        // matched. A family that is not loaded shows up here as a different name.
        const QJSValue info = text->property("fontInfo").value<QJSValue>();
        QCOMPARE(info.property(QStringLiteral("family")).toString(), family);
        QCOMPARE(info.property(QStringLiteral("pixelSize")).toInt(), pixelSize);
        QCOMPARE(info.property(QStringLiteral("weight")).toInt(), weight);
    }

    void emojiInBodyTextComeOutInColour()
    {
        test::ScreenHarness harness(QSize(200, 100));
        QVERIFY(harness.showQml(R"(
            import QtQuick
            import Lumro.Theme
            Rectangle {
                color: AppTheme.page
                Text { x: 20; y: 20; text: "\u2728\u{1F3B6}"; font: AppTheme.bodyLarge.font; color: "white" }
            }
        )"));
        const QImage shot = harness.grab();
        int coloured = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                // White text has a saturation of 0 and is not counted, so emoji drawn as plain
                // white outlines add nothing. The second limit leaves out dark pixels, whose
                // saturation can be high without looking coloured.
                coloured += c.hsvSaturation() > 120 && c.value() > 120 ? 1 : 0;
            }
        }
        // Saved before the check, because a failing QVERIFY2 leaves the function and the picture
        // is most useful then.
        harness.saveShot(QStringLiteral("emoji"));
        QVERIFY2(coloured > 20, qPrintable(QString::number(coloured)));
    }
};

} // namespace lumro

// Supplies main() with the application object that fonts and screens need. The generated
// theme_test.moc has to follow, because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(lumro::ThemeTest)
#include "theme_test.moc"
