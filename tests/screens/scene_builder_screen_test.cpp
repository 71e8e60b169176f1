// The scene builder on screen, on its showcase page over faked scene stores: a modal dialog
// over the window (not full-screen), the PRESETS and CUSTOM lists with "New" and "Delete",
// the icon picker, the description and tags panel with the tag dialog, the name clash line,
// the counts, and both save actions through their buttons. With LUMRO_SHOTS_DIR set, each
// state is saved as a picture.
#include <QFont>
#include <QQuickItem>
#include <QTest>

#include "tests/support/scene_builder_world.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

using test::findNamed;
using test::shown;

const QUrl kShowcase(QStringLiteral("qrc:/lumro/Lumro/App/pages/SceneBuilderShowcase.qml"));

QRectF sceneRect(QQuickItem* item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

} // namespace

class SceneBuilderScreenTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::SceneBuilderWorld> _world;

    // Saves a picture once the pills' colour turns have ended.
    void shot(test::ScreenHarness& harness, const char* name)
    {
        if (qEnvironmentVariableIsSet("LUMRO_SHOTS_DIR")) {
            QTest::qWait(400);
            harness.saveShot(QString::fromLatin1(name));
        }
    }
    QQuickItem* named(test::ScreenHarness& harness, const QString& name)
    {
        return findNamed(harness.window().contentItem(), name);
    }
    bool selected(test::ScreenHarness& harness, const QString& name)
    {
        QQuickItem* pill = named(harness, name);
        return pill && pill->property("selected").toBool();
    }
    // Shows the page and waits for the builder to be open with its lists laid out.
    bool open(test::ScreenHarness& harness)
    {
        if (!harness.show(kShowcase)) {
            return false;
        }
        return QTest::qWaitFor([&] { return shown(named(harness, QStringLiteral("pill-Lamenting"))); });
    }

private Q_SLOTS:
    void init()
    {
        _world = std::make_unique<test::SceneBuilderWorld>();
        ScenesProvider& store = _world->start();
        _world->state.sceneNotifier.set(store.getScene(QStringLiteral("Tavern Brawl")));
    }

    void cleanup() { _world.reset(); }

    void theListsTabsNewAndDelete()
    {
        test::ScreenHarness harness;
        QVERIFY(open(harness));
        QQuickItem* dialog = named(harness, QStringLiteral("scene-builder-frame"));
        QVERIFY(dialog);
        // At most 1200 by 800, 12 from the window's sides and 16 from its top and bottom.
        QCOMPARE(dialog->width(), 1200.0);
        QCOMPARE(dialog->height(), 720.0 - 32);
        QVERIFY(selected(harness, QStringLiteral("scene-Tavern Brawl")));
        QVERIFY(!named(harness, QStringLiteral("scene-new")));
        QVERIFY(!shown(named(harness, QStringLiteral("scene-delete"))));
        QVERIFY(shown(named(harness, QStringLiteral("scene-reset"))));
        QVERIFY(!named(harness, QStringLiteral("scene-save"))->isEnabled());
        QVERIFY(named(harness, QStringLiteral("scene-save-as-new"))->isEnabled());
        QCOMPARE(named(harness, QStringLiteral("track-count"))->property("text").toString(), QStringLiteral("3"));
        shot(harness, "scene-builder-presets");

        // CUSTOM while a preset is current: a new scene, "Delete" disabled.
        harness.click(named(harness, QStringLiteral("tab-custom")));
        QTRY_VERIFY(selected(harness, QStringLiteral("scene-new")));
        QQuickItem* remove = named(harness, QStringLiteral("scene-delete"));
        QVERIFY(shown(remove));
        QVERIFY(!remove->isEnabled());
        QVERIFY(!shown(named(harness, QStringLiteral("scene-active"))));
        QVERIFY(!shown(named(harness, QStringLiteral("scene-reset"))));
        QVERIFY2(!named(harness, QStringLiteral("scene-save-as-new"))->isEnabled(), "no name yet");
        shot(harness, "scene-builder-new");

        harness.click(named(harness, QStringLiteral("scene-Pirate Cove")));
        QTRY_VERIFY(selected(harness, QStringLiteral("scene-Pirate Cove")));
        QCOMPARE(named(harness, QStringLiteral("scene-name"))->property("text").toString(), QStringLiteral("Pirate Cove"));
        QVERIFY(shown(named(harness, QStringLiteral("scene-active"))));
        QVERIFY(remove->isEnabled());
        shot(harness, "scene-builder-custom");
        harness.click(remove);
        QTRY_VERIFY(!named(harness, QStringLiteral("scene-Pirate Cove")));
        QVERIFY(selected(harness, QStringLiteral("scene-Night Market")));
        QCOMPARE(test::sceneNames(_world->scenes->customScenes()), QStringList{"Night Market"});

        // The close button closes; opening again starts afresh on the current scene.
        harness.click(named(harness, QStringLiteral("scene-builder-close")));
        QTRY_VERIFY(!shown(named(harness, QStringLiteral("scene-editor"))));
    }

    void smallAndCommonWindows_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1024x600") << QSize(1024, 600);
        QTest::newRow("1280x720") << QSize(1280, 720);
    }

    // A preset's "Reset to Default" stays at the foot of the counts pane, above the save
    // buttons. A 120-character name typed for a new scene is drawn no smaller than 11 px in its
    // pill, cut with an ellipsis, and the builder opened again shows the name from its start.
    void smallAndCommonWindows()
    {
        QFETCH(QSize, size);
        const QString tag = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        test::ScreenHarness harness(size);
        QVERIFY(open(harness));
        QQuickItem* reset = named(harness, QStringLiteral("scene-reset"));
        QVERIFY(shown(reset));
        QVERIFY(reset->height() > 0);
        const QRectF button = sceneRect(reset);
        QVERIFY2(sceneRect(named(harness, QStringLiteral("scene-counts"))).contains(button), "inside the counts pane");
        QVERIFY2(button.bottom() <= sceneRect(named(harness, QStringLiteral("scene-save"))).top(), "above the saves");
        QVERIFY2(button.top() >= sceneRect(named(harness, QStringLiteral("ambience-count"))).bottom(), "under the counts");
        shot(harness, qPrintable(QStringLiteral("scene-builder-preset-") + tag));

        const QString longName = QStringLiteral("Ambush at the Old Mill by Moonlight ").repeated(4).left(120);
        QCOMPARE(longName.trimmed().size(), 120);
        harness.click(named(harness, QStringLiteral("tab-custom")));
        QTRY_VERIFY(selected(harness, QStringLiteral("scene-new")));
        QQuickItem* field = named(harness, QStringLiteral("scene-name"));
        harness.click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        harness.typeText(longName);
        harness.click(named(harness, QStringLiteral("scene-save-as-new")));
        QTRY_VERIFY(selected(harness, QStringLiteral("scene-") + longName));
        // Closed and opened again: the builder is kept between openings.
        harness.click(named(harness, QStringLiteral("scene-builder-close")));
        QTRY_VERIFY(!shown(named(harness, QStringLiteral("scene-editor"))));
        harness.click(harness.findText(QStringLiteral("Scene builder")));
        QTRY_VERIFY(shown(named(harness, QStringLiteral("scene-editor"))));

        QQuickItem* pill = named(harness, QStringLiteral("scene-") + longName);
        QTRY_VERIFY(shown(pill) && pill->property("selected").toBool());
        QQuickItem* label = findNamed(pill, QStringLiteral("pillLabel"));
        const qreal drawnSize = label->property("font").value<QFont>().pixelSize() * label->parentItem()->scale();
        QVERIFY2(drawnSize >= 11, qPrintable(QString::number(drawnSize)));
        QVERIFY(label->property("truncated").toBool());
        QVERIFY2(sceneRect(pill).contains(sceneRect(label)), "the label inside its pill");

        QCOMPARE(field->property("text").toString(), longName);
        QRectF first;
        QVERIFY(QMetaObject::invokeMethod(field, "positionToRectangle", Q_RETURN_ARG(QRectF, first), Q_ARG(int, 0)));
        // The first character at the left edge of the text area, not scrolled out of it.
        QVERIFY2(qAbs(first.x()) < 1, qPrintable(QString::number(first.x())));
        shot(harness, qPrintable(QStringLiteral("scene-builder-long-name-") + tag));
    }

    void theEditorPanes()
    {
        test::ScreenHarness harness;
        QVERIFY(open(harness));
        harness.click(named(harness, QStringLiteral("tab-custom")));
        harness.click(named(harness, QStringLiteral("scene-Pirate Cove")));
        QTRY_VERIFY(selected(harness, QStringLiteral("scene-Pirate Cove")));

        harness.click(named(harness, QStringLiteral("scene-icon-box")));
        QTRY_VERIFY(shown(named(harness, QStringLiteral("scene-icon-picker"))));
        QVERIFY(!shown(named(harness, QStringLiteral("scene-columns"))));
        shot(harness, "scene-builder-icons");
        harness.click(named(harness, QStringLiteral("icon-3")));
        QTRY_VERIFY(shown(named(harness, QStringLiteral("scene-columns"))));

        // Description and tags: "+" opens the tag dialog, Enter adds the tag.
        harness.click(named(harness, QStringLiteral("scene-details-toggle")));
        QTRY_VERIFY(shown(named(harness, QStringLiteral("scene-details"))));
        QVERIFY(shown(named(harness, QStringLiteral("tag-pirates"))));
        harness.click(named(harness, QStringLiteral("tag-add")));
        QQuickItem* tagField = named(harness, QStringLiteral("tag-field"));
        QTRY_VERIFY(shown(tagField));
        QTRY_VERIFY(tagField->hasActiveFocus());
        harness.typeText(QStringLiteral(" treasure "));
        shot(harness, "scene-builder-tag-dialog");
        QTest::keyClick(&harness.window(), Qt::Key_Return);
        QTRY_VERIFY(shown(named(harness, QStringLiteral("tag-treasure"))));
        QTRY_VERIFY(!shown(tagField));
        shot(harness, "scene-builder-details");

        // Another scene's name: the clash line, and neither save.
        QQuickItem* name = named(harness, QStringLiteral("scene-name"));
        harness.click(name);
        QTRY_VERIFY(name->hasActiveFocus());
        QTest::keyClick(&harness.window(), Qt::Key_A, Qt::ControlModifier);
        harness.typeText(QStringLiteral("Night Market"));
        QTRY_VERIFY(shown(named(harness, QStringLiteral("scene-name-clash"))));
        QVERIFY(!named(harness, QStringLiteral("scene-save"))->isEnabled());
        QVERIFY(!named(harness, QStringLiteral("scene-save-as-new"))->isEnabled());
        QVERIFY(selected(harness, QStringLiteral("scene-Night Market")));
        shot(harness, "scene-builder-clash");

        // Back to the columns: a tap moves the mood up and the counts follow.
        harness.click(named(harness, QStringLiteral("scene-details-toggle")));
        QTRY_VERIFY(shown(named(harness, QStringLiteral("scene-columns"))));
        QCOMPARE(named(harness, QStringLiteral("ambience-count"))->property("text").toString(), QStringLiteral("1"));
        harness.click(named(harness, QStringLiteral("pill-Ominous")));
        QTRY_VERIFY(selected(harness, QStringLiteral("pill-Ominous")));
        QCOMPARE(named(harness, QStringLiteral("ambience-count"))->property("text").toString(), QStringLiteral("1"));
        harness.click(named(harness, QStringLiteral("pill-Whimsical")));
        QTRY_COMPARE(named(harness, QStringLiteral("ambience-count"))->property("text").toString(), QStringLiteral("0"));
        shot(harness, "scene-builder-columns");
    }

    void bothSaveButtons()
    {
        test::ScreenHarness harness;
        QVERIFY(open(harness));
        QQuickItem* save = named(harness, QStringLiteral("scene-save"));
        QVERIFY(!save->isEnabled());
        harness.click(named(harness, QStringLiteral("pill-Ominous")));
        QTRY_VERIFY(save->isEnabled());
        harness.click(save);
        QTRY_VERIFY(!save->isEnabled());
        const Scene stored = _world->scenes->getScene(QStringLiteral("Tavern Brawl"));
        QVERIFY(stored.moods);
        QCOMPARE(stored.moods->size(), 3U);
        QVERIFY(_world->sceneMessages().back()["sceneMoodIndices"] == Value::parse("[2, 3, 4]"));
        shot(harness, "scene-builder-saved");

        harness.click(named(harness, QStringLiteral("scene-save-as-new")));
        QTRY_VERIFY(selected(harness, QStringLiteral("scene-Tavern Brawl Copy")));
        QVERIFY(named(harness, QStringLiteral("tab-custom"))->property("shown").toBool());
        QCOMPARE(_world->state.sceneNotifier.value().name, QStringLiteral("Tavern Brawl Copy"));
        QCOMPARE(named(harness, QStringLiteral("scene-name"))->property("text").toString(),
            QStringLiteral("Tavern Brawl Copy"));
        shot(harness, "scene-builder-saved-as-new");
    }
};

} // namespace lumro

QTEST_MAIN(lumro::SceneBuilderScreenTest)
#include "scene_builder_screen_test.moc"
