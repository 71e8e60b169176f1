// The mood and location tiles, the scene pills and the prompt version line, offscreen: the
// tile's fill, border and content colour by state, the spinning outline while pending (on
// and off), taps, the pill's fill and italics, and the grid of every tile (saved as a shot
// when LUMRO_SHOTS_DIR is set).
#include <QColor>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "app/services/remote_config_service.h"
#include "app/widgets/tile_image_provider.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

// The accent as the tests expect it, written out here and not read from the theme, so a change of
// the theme's accent has to be repeated here. Its hue, about 187, is also the reference for
// counting accent pixels.
const QColor kAccent(0x0e, 0xc8, 0xe1);

// Searches below the root, never the root itself, and gives null when nothing matches. The root
// must not be null.
QQuickItem* child(QQuickItem* root, const char* objectName)
{
    return root->findChild<QQuickItem*>(QString::fromLatin1(objectName));
}

// A property that does not exist yields an invalid QColor, which differs even from
// Qt::transparent, so a misspelt name fails a comparison instead of passing as "no colour".
QColor colorOf(QObject* item, const char* property)
{
    return item->property(property).value<QColor>();
}

// Pixels close to the accent's hue and bright enough, in a band along the item's edge.
int accentPixelsAlongEdge(const QImage& shot, QRect rect)
{
    // Only the top 6 and bottom 6 rows of the rectangle count; the left and right sides between
    // them are skipped. For the 260 by 72 tile at y = 14 these are rows 14 to 19 and 80 to 85, at
    // most 3120 pixels. The rectangle indexes the picture directly, so it must lie inside it and
    // share its scale.
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const bool edge = y - rect.top() < 6 || rect.bottom() - y < 6;
            if (!edge) {
                continue;
            }
            const QColor c = shot.pixelColor(x, y);
            // The three conditions together select 1 or 0, since ?: binds more loosely than &&. A
            // hue less than 12 degrees from the accent is accepted, and the limits on saturation
            // and value drop pixels blended into the background. Greys have hue -1 and so never
            // match.
            count += std::abs(c.hsvHue() - kAccent.hsvHue()) < 12 && c.hsvSaturation() > 120 && c.value() > 120 ? 1 : 0;
        }
    }
    return count;
}

} // namespace

// A slot ending in _data fills a table, and QtTest runs the slot of the same name once per row.
// The QFETCH names and types must match the columns of that table.
class TilesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The tile's picture: the width of the tile, centred on its height, tinted by state and
    // cut to the rounded shape (the corners stay clear).
    void theTilePictureIsCentredTintedAndRounded_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QColor>("top");
        QTest::addColumn<QColor>("bottom");
        // Blue over red; selected: 35% black over it; not: 40% white.
        QTest::newRow("selected") << true << QColor(0, 0, 166) << QColor(166, 0, 0);
        // 40% white lifts the channels that are 0 to 0.4 * 255 = 102 and leaves those at 255, so
        // blue becomes (102, 102, 255). In the selected row 35% black leaves 0.65 * 255, about
        // 166, of the full channel.
        QTest::newRow("not selected") << false << QColor(102, 102, 255) << QColor(255, 102, 102);
    }
    void theTilePictureIsCentredTintedAndRounded()
    {
        QFETCH(bool, selected);
        QFETCH(QColor, top);
        QFETCH(QColor, bottom);
        // 2:1, so 100 wide it is 50 high and the 20-high tile shows its rows 15 to 35.
        QImage picture(40, 20, QImage::Format_RGB32);
        // Red everywhere, then the upper 10 of the 20 rows are painted blue, so the colour changes
        // exactly at half height.
        picture.fill(Qt::red);
        for (int y = 0; y < 10; ++y) {
            for (int x = 0; x < 40; ++x) {
                picture.setPixelColor(x, y, Qt::blue);
            }
        }
        // Scaled by 2.5, the colour change falls on row 25 of 50, which is row 10 of the tile once
        // the 15 rows above it are cut off. The samples at rows 4 and 16 lie well clear of that
        // line on either side.
        const QImage tile = TileImageProvider::tilePicture(picture, QSize(100, 20), selected, 10);
        QCOMPARE(tile.size(), QSize(100, 20));
        // Allows 3 steps per channel for the rounding of scaling and blending.
        const auto near = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 && std::abs(a.blue() - b.blue()) <= 3;
        };
        QVERIFY2(near(tile.pixelColor(50, 4), top), qPrintable(tile.pixelColor(50, 4).name()));
        QVERIFY2(near(tile.pixelColor(50, 16), bottom), qPrintable(tile.pixelColor(50, 16).name()));
        // The source picture is opaque, so clear corners can only come from the rounding. The
        // sample at (10, 10) shows that the inside stays fully opaque and the tint does not make
        // it translucent.
        QCOMPARE(tile.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(tile.pixelColor(99, 19).alpha(), 0);
        QCOMPARE(tile.pixelColor(10, 10).alpha(), 255);
        // A null picture must give a null result, not an empty tile of the requested size.
        QVERIFY(TileImageProvider::tilePicture(QImage(), QSize(100, 20), selected, 10).isNull());
    }

    void tileColoursFollowItsState_data()
    {
        QTest::addColumn<int>("mood");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QColor>("fill");
        QTest::addColumn<QColor>("content");
        QTest::addColumn<QColor>("border");
        // Stands for "nothing drawn": the expected fill where a picture takes its place, and the
        // expected border of a tile that is not selected.
        const QColor none(Qt::transparent);
        // InitiativeCheck has no picture; Casual has one.
        QTest::newRow("selected, no picture") << 1 << true << "" << QColor(0x42, 0x42, 0x42) << kAccent << kAccent;
        QTest::newRow("not selected, no picture")
            << 1 << false << "" << QColor(0x61, 0x61, 0x61) << QColor(Qt::white) << none;
        QTest::newRow("selected, picture") << 0 << true << "" << none << kAccent << kAccent;
        QTest::newRow("not selected, picture") << 0 << false << "" << none << QColor(Qt::white) << none;
        // A given colour replaces the accent for the content only; the border keeps the accent.
        QTest::newRow("given colour") << 0 << true << "#ff8800" << none << QColor(0xff, 0x88, 0x00) << kAccent;
    }

    void tileColoursFollowItsState()
    {
        QFETCH(int, mood);
        QFETCH(bool, selected);
        QFETCH(QString, color);
        QFETCH(QColor, fill);
        QFETCH(QColor, content);
        QFETCH(QColor, border);
        test::ScreenHarness harness(QSize(300, 100));
        // The markers are filled in order: mood into %1, then the selected flag and the colour
        // into %2 and %3. An empty colour becomes the bare word null, while "#ff8800" is put in
        // quotes to make it a QML string.
        QQuickItem* root =
            harness.showQml(QStringLiteral(R"(
            import QtQuick
            import Lumro.App
            Item {
                MoodButton { objectName: "tile"; width: 260; x: 20; y: 14; mood: %1; selected: %2; color: %3 }
            }
        )")
                                .arg(mood)
                                .arg(selected ? "true" : "false",
                                    color.isEmpty() ? QStringLiteral("null") : QStringLiteral("\"%1\"").arg(color))
                                .toUtf8());
        QVERIFY(root);
        QQuickItem* tile = child(root, "tile");
        QVERIFY(tile);
        // The QML sets no height, so 72 is the tile's own. The pixel band in the pending test
        // relies on the same height.
        QCOMPARE(tile->height(), 72.0);
        QCOMPARE(colorOf(tile, "contentColor"), content);
        // The item named "border" must have no fill of its own, or it would cover what lies
        // beneath it. Its line colour is a separate value, checked next.
        QCOMPARE(colorOf(child(tile, "border"), "color"), QColor(Qt::transparent));
        QQuickItem* borderItem = child(tile, "border");
        // "border" is a grouped property, so it is read as an object first and the colour is then
        // taken from that object.
        QCOMPARE(borderItem->property("border").value<QObject*>()->property("color").value<QColor>(), border);
        QCOMPARE(colorOf(child(tile, "fill"), "color"), fill);
    }

    // A selected tile shows the accent border; pending, it shows the spinning outline
    // instead, and stops it when the change is no longer pending.
    void thePendingOutlineComesAndGoes()
    {
        test::ScreenHarness harness(QSize(300, 100));
        QQuickItem* root = harness.showQml(R"(
            import QtQuick
            import Lumro.Theme
            import Lumro.App
            Rectangle {
                color: AppTheme.page
                LocationButton { objectName: "tile"; width: 260; x: 20; y: 14; location: 21; selected: true }
            }
        )");
        QVERIFY(root);
        QQuickItem* tile = child(root, "tile");
        QQuickItem* outline = child(tile, "spinningOutline");
        QQuickItem* borderItem = child(tile, "border");
        QVERIFY(outline && borderItem);
        // Reads the colour anew on each call, so it can be used before, during and after the
        // pending state.
        const auto borderColour = [&] {
            return borderItem->property("border").value<QObject*>()->property("color").value<QColor>();
        };
        // The tile's place in the window, the same numbers as in the QML above plus the height of
        // 72. The two have to be changed together.
        const QRect band(20, 14, 260, 72);
        QVERIFY(!outline->isVisible());
        QVERIFY(!outline->property("spinning").toBool());
        QCOMPARE(borderColour(), kAccent);
        // A check on the drawn pixels as well as on the property: a border with the right colour
        // that is hidden or covered would fail here.
        const int withBorder = accentPixelsAlongEdge(harness.grab(), band);
        QVERIFY2(withBorder > 200, qPrintable(QString::number(withBorder)));

        // Bindings are evaluated as soon as the property is set, so visibility, spinning and
        // border colour can be checked without waiting.
        tile->setProperty("pending", true);
        QVERIFY(outline->isVisible());
        QVERIFY(outline->property("spinning").toBool());
        QCOMPARE(borderColour(), QColor(Qt::transparent));
        // It turns: the angle moves between frames.
        const double before = outline->property("turn").toDouble();
        // Only a change of angle is asked for, in either direction, so the test does not fix the
        // speed or the sense of the rotation.
        QTRY_VERIFY(std::abs(outline->property("turn").toDouble() - before) > 0.05);
        // The border is transparent by now, so the accent along the edge has to come from the
        // outline. The count varies as it turns, hence the repeated grabs and a lower limit than
        // for the full border.
        QTRY_VERIFY(accentPixelsAlongEdge(harness.grab(), band) > 100);
        harness.saveShot(QStringLiteral("tile-pending"));
        // The outline takes no taps: the tile still gets them.
        QSignalSpy taps(tile, SIGNAL(tap()));
        harness.click(tile);
        QCOMPARE(taps.count(), 1);

        tile->setProperty("pending", false);
        // The outline has to disappear at once, but its animation may stop a little later, so only
        // that is polled.
        QVERIFY(!outline->isVisible());
        QTRY_VERIFY(!outline->property("spinning").toBool());
        QCOMPARE(borderColour(), kAccent);
    }

    void pillsShowTheirStateAndPlaceholders_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("selectedColor");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<QColor>("fill");
        QTest::addColumn<QColor>("content");
        const QColor grey(0x9e, 0x9e, 0x9e);
        QColor halfGrey = grey;
        // An unselected pill is filled with the grey at half opacity, while its text uses the same
        // grey at full opacity.
        halfGrey.setAlphaF(0.5);
        QTest::newRow("placeholder location") << "No Location" << false << "" << true << halfGrey << grey;
        // Selected without a colour of its own, the pill falls back to the accent. Being selected
        // does not take away the italics of a placeholder.
        QTest::newRow("placeholder scene, selected") << "No Scene" << true << "" << true << kAccent << QColor(Qt::white);
        // Placeholder names are matched exactly: with a small "l" this is an ordinary label and
        // stays upright.
        QTest::newRow("letter case differs") << "No location" << false << "" << false << halfGrey << grey;
        QTest::newRow("selected colour") << "Ambush" << true << "#aa3344" << false << QColor(0xaa, 0x33, 0x44)
                                         << QColor(Qt::white);
    }

    void pillsShowTheirStateAndPlaceholders()
    {
        QFETCH(QString, label);
        QFETCH(bool, selected);
        QFETCH(QString, selectedColor);
        QFETCH(bool, italic);
        QFETCH(QColor, fill);
        QFETCH(QColor, content);
        test::ScreenHarness harness(QSize(300, 100));
        QQuickItem* root = harness.showQml(R"(
            import QtQuick
            import Lumro.App
            Column {
                property alias pill: pill
                MoodLocationScenePill { id: pill; objectName: "pill" }
            }
        )");
        QVERIFY(root);
        QQuickItem* pill = child(root, "pill");
        pill->setProperty("label", label);
        // An empty table entry means "no colour given" and is passed on as null, not as an empty
        // string.
        pill->setProperty("selectedColor", selectedColor.isEmpty() ? QVariant::fromValue(nullptr) : QVariant(selectedColor));
        pill->setProperty("selected", selected);
        // The QML gives the pill no width, and a Column does not stretch its children, so the pill
        // must take the full width by itself.
        QCOMPARE(pill->width(), root->width());
        QVERIFY(pill->height() >= 48);
        // The label's font and colour are expected at once, while the fill is polled. The fill is
        // compared as packed 8-bit values, so finer differences in how two QColors store half
        // opacity do not matter.
        QQuickItem* text = child(pill, "pillLabel");
        QCOMPARE(text->property("font").value<QFont>().italic(), italic);
        QCOMPARE(colorOf(text, "color"), content);
        // The fill animates to its colour in 200 ms.
        QTRY_COMPARE(colorOf(pill, "color").rgba(), fill.rgba());
        QSignalSpy taps(pill, SIGNAL(tap()));
        harness.click(pill);
        QCOMPARE(taps.count(), 1);
    }

    void thePromptVersionLineNamesThePromptSet()
    {
        // The loader answers any path with the same text, so the test needs no real prompt files.
        RemoteConfigService config([](const QString&) { return QStringLiteral("text"); });
        // setInstance() is given the address of a local, so it has to be cleared again before this
        // function ends.
        RemoteConfigService::setInstance(&config);
        {
            // The inner block destroys the harness, and with it the label, while the config is
            // still installed; only then is the instance reset.
            test::ScreenHarness harness(QSize(300, 100));
            QVERIFY(harness.showQml(R"(
                import QtQuick
                import Lumro.App
                PromptVersionLabel {}
            )"));
            QQuickItem* line = harness.findText(QStringLiteral("Prompt Version: Local"));
            QVERIFY(line);
            // At the bottom of its area, centred.
            const QPointF centre = line->mapToScene(QPointF(line->width() / 2, line->height()));
            // The mapped point is the middle of the text's lower edge. In the 300 by 100 window it
            // must be at x = 150 and y = 100, each within one pixel.
            QVERIFY(std::abs(centre.x() - 150) < 1);
            QVERIFY(std::abs(centre.y() - 100) < 1);
        }
        RemoteConfigService::setInstance(nullptr);
    }

    // Every mood and location tile, one of them pending, and the scene pills: loads without
    // a warning (every glyph, picture and label resolves).
    void theTileGridAndThePills()
    {
        // Large enough for the four columns of tiles and the 260 wide column of pills side by
        // side.
        test::ScreenHarness harness(QSize(1280, 820));
        // The tile counts come from TileIcons, so a new mood or location joins the grid without a
        // change here. Location 4 is both selected and pending, location 9 only selected, which
        // puts the two outlines in one picture. The pills mix null and numeric indexes, and one
        // has a very long name.
        QVERIFY(harness.showQml(R"(
            import QtQuick
            import QtQuick.Layouts
            import Lumro.Theme
            import Lumro.App
            Rectangle {
                color: AppTheme.page
                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 24
                    GridLayout {
                        Layout.alignment: Qt.AlignTop
                        Layout.fillWidth: true
                        columns: 4
                        columnSpacing: 8
                        rowSpacing: 8
                        Repeater {
                            model: TileIcons.moodCount()
                            MoodButton {
                                required property int index
                                Layout.fillWidth: true
                                mood: index
                                selected: index === 2
                            }
                        }
                        Repeater {
                            model: TileIcons.locationCount()
                            LocationButton {
                                required property int index
                                Layout.fillWidth: true
                                location: index
                                selected: index === 9 || index === 4
                                pending: index === 4
                            }
                        }
                    }
                    Column {
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: 260
                        spacing: 8
                        Repeater {
                            model: [
                                { name: "No Scene", index: null, selected: false },
                                { name: "Dungeon Crawl", index: null, selected: true },
                                { name: "Ambush", index: null, selected: false },
                                { name: "Haunted Forest", index: null, selected: false },
                                { name: "My Own Scene", index: 40, selected: false },
                                { name: "Picnic", index: null, selected: false },
                                { name: "No Location", index: null, selected: false },
                                { name: "A scene with a rather long name for a pill", index: 27, selected: false }
                            ]
                            MoodLocationScenePill {
                                required property var modelData
                                label: modelData.name
                                icon: TileIcons.forScene(modelData.name, modelData.index)
                                selected: modelData.selected
                            }
                        }
                        Item { width: 1; height: 24 }
                        PromptVersionLabel { width: parent.width; height: 24 }
                    }
                }
            }
        )"));
        QTRY_VERIFY(harness.waitForFrame());
        // The pills' fill takes 200 ms to reach its colour, so the picture is taken after that
        // time. No colour is checked here: the test itself rests on the QML loading and a frame
        // being drawn.
        QTest::qWait(200);
        harness.saveShot(QStringLiteral("tiles-and-pills"));
    }
};

} // namespace lumro

// Runs each test slot with its data rows. As Q_OBJECT is used in a .cpp file, the moc output is
// included below.
QTEST_MAIN(lumro::TilesTest)
#include "tiles_test.moc"
