// The icon tables of the mood and location tiles and the scene pills: complete for every
// mood, location and label, each code point in the shipped icon font's file of its style,
// and the scene rules (placeholder, clamped icon index, label fallback).
#include <QDir>
#include <QRawFont>
#include <QTest>

#include "app/theme/app_fonts.h"
#include "app/theme/icon_font.h"
#include "app/widgets/mood_location_icons.h"
#include "tests/support/screen_harness.h"

// Walks the icon tables and compares them with fixed counts, sample entries and the font files
// themselves. The mood and location tests check each table on its own; the font test then gathers
// the icons of all of them as data rows and looks each one up in the file of its style. The scene
// tests cover the choice between index, label and fallback. IconCode is registered here, at global
// scope and ahead of its use, because it travels through a data column.
Q_DECLARE_METATYPE(lumro::IconCode)

namespace lumro {
namespace {

// The style picks the file, so an icon that exists only in the solid font fails when its table
// entry says regular.
QString fontFile(IconStyle style)
{
    return QDir(test::buildAssetsFolder())
        .filePath(QString::fromLatin1(AppFonts::kFolderKey) + QLatin1Char('/') + IconFont::file(style));
}

// Base 16, so that a failure prints the code point as the tables write it: 0xf118 comes out as
// "f118".
QString hex(IconCode icon)
{
    return QString::number(uint(icon.codePoint), 16);
}

} // namespace

class IconTablesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void moodTilesHaveTheirLabelsIconsAndPictures()
    {
        QStringList labels;
        int pictures = 0;
        for (GameMood mood : kAllMoods) {
            labels << moodTileLabel(mood);
            // A tile without a picture has a null asset, so this counts the tiles that have one.
            pictures += moodTileLook(mood).imageAsset ? 1 : 0;
        }
        // One comparison of the joined text checks the labels, their number and their order
        // together.
        QCOMPARE(labels.join(u','),
            QStringLiteral("Casual,InitiativeCheck,Fighting,Action,Ominous,Whimsical,Lamenting,Unknown"));
        // Eight moods less InitiativeCheck and Unknown, which have no picture.
        QCOMPARE(pictures, 6);
        QCOMPARE(moodTileLook(GameMood::Casual).icon, (IconCode{0xf118, IconStyle::regular}));
        QCOMPARE(moodTileLook(GameMood::Whimsical).icon, (IconCode{0xe2ca, IconStyle::solid}));
        QVERIFY(!moodTileLook(GameMood::InitiativeCheck).imageAsset);
        QVERIFY(!moodTileLook(GameMood::Unknown).imageAsset);
    }

    void locationTilesHaveTheirLabelsIconsAndPictures()
    {
        int pictures = 0;
        for (GameLocation location : allLocations()) {
            pictures += locationTileLook(location).imageAsset ? 1 : 0;
        }
        // Together with the 6 mood pictures this makes the 29 tile pictures that the picture test
        // expects, so a new picture changes both numbers.
        QCOMPARE(pictures, 23);
        QCOMPARE(locationTileLabel(GameLocation::MagicWild), QStringLiteral("Magic Wild"));
        QCOMPARE(locationTileLabel(GameLocation::Unspecified), QStringLiteral("No Location"));
        // The picture of a location need not carry its name: Void uses astral.png.
        QCOMPARE(QString::fromLatin1(locationTileLook(GameLocation::Void).imageAsset),
            QStringLiteral("assets/images/astral.png"));
        QCOMPARE(QString::fromLatin1(locationTileLook(GameLocation::Mountain).imageAsset),
            QStringLiteral("assets/images/mountains.png"));
        QCOMPARE(locationTileLook(GameLocation::Unspecified).icon, (IconCode{0x3f, IconStyle::solid}));
        QVERIFY(!locationTileLook(GameLocation::Null).imageAsset);
    }

    // Every mood's value name and every location's display text and value name has a label
    // icon, except the placeholders and the moods the table leaves out.
    void theLabelTableCoversMoodsAndLocations()
    {
        for (GameMood mood : kAllMoods) {
            // These two moods have no entry in the label table.
            if (mood != GameMood::InitiativeCheck && mood != GameMood::Unknown) {
                QVERIFY2(iconForLabel(moodName(mood)), qPrintable(moodName(mood)));
            }
        }
        for (GameLocation location : allLocations()) {
            if (location != GameLocation::Unspecified && location != GameLocation::Null) {
                // Both spellings must be found, since they can differ, as with the display text
                // "Magic Wild".
                QVERIFY2(iconForLabel(locationDisplayName(location)), qPrintable(locationDisplayName(location)));
                QVERIFY2(iconForLabel(locationName(location)), qPrintable(locationName(location)));
            }
        }
        QStringList labels;
        for (const LabelIcon& entry : labelIconTable()) {
            // Checked while the list is built, so a repeated label fails by name and the count of
            // 56 below is a count of distinct labels.
            QVERIFY2(!labels.contains(QString::fromLatin1(entry.label)), entry.label);
            labels << QString::fromLatin1(entry.label);
        }
        QCOMPARE(labels.size(), 56);
    }

    void everyCodePointIsInTheShippedFont_data()
    {
        QTest::addColumn<IconCode>("icon");
        for (GameMood mood : kAllMoods) {
            QTest::addRow("mood %s", qPrintable(moodName(mood))) << moodTileLook(mood).icon;
        }
        for (GameLocation location : allLocations()) {
            QTest::addRow("location %s", qPrintable(locationName(location))) << locationTileLook(location).icon;
        }
        // Scene icons have no names, so their position in the list names the row.
        int index = 0;
        for (IconCode icon : sceneIconList()) {
            QTest::addRow("scene icon %d", index++) << icon;
        }
        for (const LabelIcon& entry : labelIconTable()) {
            QTest::addRow("label %s", entry.label) << entry.icon;
        }
    }

    void everyCodePointIsInTheShippedFont()
    {
        QFETCH(IconCode, icon);
        // QRawFont reads this one file and doesn't fall back to the system's fonts, so a missing
        // glyph can't be covered up by another font. The size has no bearing on the lookup.
        const QRawFont font(fontFile(icon.style), 40);
        QVERIFY2(font.isValid(), qPrintable(fontFile(icon.style)));
        QVERIFY2(font.supportsCharacter(icon.codePoint), qPrintable(hex(icon)));
    }

    void sceneIcons_data()
    {
        QTest::addColumn<QString>("name");
        // A QVariant so that a row can have no index at all, which is different from index 0.
        QTest::addColumn<QVariant>("iconIndex");
        QTest::addColumn<bool>("hasIcon");
        QTest::addColumn<uint>("codePoint");
        QTest::newRow("placeholder") << "No Scene" << QVariant() << false << 0u;
        // An index beats the placeholder: "No Scene" alone has no icon, but with index 2 it gets
        // the icon at that position.
        QTest::newRow("placeholder with an index") << "No Scene" << QVariant(2) << true << 0xf6deu;
        // The list runs from 0 to 34, so 40 takes the last entry and -3, in the next row, the
        // first.
        QTest::newRow("index 40 clamps to 34") << "Mine" << QVariant(40) << true << 0xe2cau;
        QTest::newRow("index -3 clamps to 0") << "Mine" << QVariant(-3) << true << 0xf6cfu;
        QTest::newRow("index wins over the name") << "Ambush" << QVariant(33) << true << 0xf001u;
        // The same name with index 33 gives 0xf001 and without one 0xf1bb: the label table is
        // asked only when there is no index.
        QTest::newRow("name from the label table") << "Ambush" << QVariant() << true << 0xf1bbu;
        QTest::newRow("unknown name: entry 0") << "Picnic" << QVariant() << true << 0xf6cfu;
        // A different case is no match, so the name is treated as unknown and gets entry 0.
        QTest::newRow("label match is exact") << "ambush" << QVariant() << true << 0xf6cfu;
    }

    void sceneIcons()
    {
        QFETCH(QString, name);
        QFETCH(QVariant, iconIndex);
        QFETCH(bool, hasIcon);
        QFETCH(uint, codePoint);
        Scene scene(name);
        // Without an index the scene keeps its own default; a signed conversion keeps -3 negative,
        // so the clamping gets to see it.
        if (iconIndex.isValid()) {
            scene.iconIndex = iconIndex.toLongLong();
        }
        const std::optional<IconCode> icon = iconForScene(scene);
        // A mismatch ends the test here, so the icon is read below only when there is one.
        QCOMPARE(icon.has_value(), hasIcon);
        if (hasIcon) {
            QCOMPARE(uint(icon->codePoint), codePoint);
        }
    }

    // A near miss, such as another case or a trailing space, counts as an ordinary name. A scene
    // called "no scene" would therefore get an icon where "No Scene" gets none.
    void placeholderLabelsAreExact()
    {
        QVERIFY(isPlaceholderLabel(QStringLiteral("No Scene")));
        QVERIFY(isPlaceholderLabel(QStringLiteral("No Location")));
        QVERIFY(!isPlaceholderLabel(QStringLiteral("No location")));
        QVERIFY(!isPlaceholderLabel(QStringLiteral("no scene")));
        QVERIFY(!isPlaceholderLabel(QStringLiteral("No Scene ")));
    }
};

} // namespace lumro

QTEST_MAIN(lumro::IconTablesTest)
#include "icon_tables_test.moc"
