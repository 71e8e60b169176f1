/*
 * Builds QML into a single content item in one window and drives it with synthetic input. Each way
 * of showing a screen ends in create, which instantiates the component, and then place, which
 * swaps the new item in for the old one and waits for a frame. Searches walk the visual item tree,
 * while clicks and keys are sent to the window.
 */
#include "tests/support/screen_harness.h"

#include <QDir>
#include <QQmlComponent>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "app/platform/assets.h"
#include "app/router.h"
#include "app/ui_engine.h"

namespace lumro::test {
namespace {

void loadFontsOnce()
{
    // The initializer of a function-local static runs at the first call only, so all harnesses of
    // one process share one load.
    static const bool loaded = [] {
        ui::loadFonts(buildAssetsFolder());
        // The pictures the screens show come from the same folder, as in the program.
        if (assets::folder().isEmpty()) {
            // Reached only while no folder is set, so one chosen before the first harness stays in
            // force.
            assets::setFolder(buildAssetsFolder());
        }
        return true;
    }();
    Q_UNUSED(loaded);
}

} // namespace

QString buildAssetsFolder()
{
    return QStringLiteral(LUMRO_ASSETS_DIR);
}

ScreenHarness::ScreenHarness(QSize size)
{
    // Comes before fonts, engine and window, so that a warning from setting those up fails the
    // test too.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    loadFontsOnce();
    ui::prepareEngine(_engine);
    _window.resize(size);
    _window.setColor(QColor(0x18, 0x18, 0x18));
    _window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&_window));
}

ScreenHarness::~ScreenHarness()
{
    // setParentItem gives a visual parent, not an owner, so the window would not free the item.
    // Deleting it here also runs its teardown while window and engine still exist.
    delete _content.data();
    _engine.clearComponentCache();
}

QQuickItem* ScreenHarness::place(QObject* object)
{
    // Yields null for a root that is not an Item, such as a QtObject; place owns the object by
    // then and has to delete it.
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        qWarning("ScreenHarness: the component is no item");
        delete object;
        return nullptr;
    }
    // Pointers returned by an earlier show dangle from here on.
    delete _content.data();
    _content = item;
    item->setParentItem(_window.contentItem());
    // The size is copied once; a later resize of the window does not reach the item.
    item->setSize(_window.size());
    waitForFrame();
    return item;
}

QQuickItem* ScreenHarness::create(QQmlComponent& component, const QVariantMap& properties)
{
    if (component.isError()) {
        for (const QQmlError& error : component.errors()) {
            qWarning("%s", qPrintable(error.toString()));
        }
        return nullptr;
    }
    // Creation can fail even after a clean compile, for instance when a required property is not
    // given, hence the second error report.
    QObject* object = component.createWithInitialProperties(properties);
    if (!object) {
        for (const QQmlError& error : component.errors()) {
            qWarning("%s", qPrintable(error.toString()));
        }
        return nullptr;
    }
    return place(object);
}

QQuickItem* ScreenHarness::show(const QUrl& url, const QVariantMap& properties)
{
    QQmlComponent component(&_engine, url);
    return create(component, properties);
}

QQuickItem* ScreenHarness::showQml(const QByteArray& qml, const QVariantMap& properties)
{
    QQmlComponent component(&_engine);
    // The URL serves as the base for relative imports in the inline text and as the file name in
    // its error messages.
    component.setData(qml, QUrl(QStringLiteral("qrc:/lumro/test/Inline.qml")));
    return create(component, properties);
}

QQuickItem* ScreenHarness::showRoute(const QString& route)
{
    return show(Router::pageUrl(route));
}

bool ScreenHarness::waitForFrame(int timeoutMs)
{
    // The spy must exist before the update request, or the frame's signal could be missed; without
    // the request an idle scene might draw nothing.
    QSignalSpy frames(&_window, &QQuickWindow::frameSwapped);
    _window.update();
    return frames.wait(timeoutMs);
}

QImage ScreenHarness::grab()
{
    return _window.grabWindow();
}

void ScreenHarness::saveShot(const QString& name)
{
    const QString folder = qEnvironmentVariable("LUMRO_SHOTS_DIR");
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
    }
}

QQuickItem* ScreenHarness::findText(const QString& text, QQuickItem* root) const
{
    QQuickItem* start = root ? root : _window.contentItem();
    if (!start) {
        return nullptr;
    }
    for (QQuickItem* child : start->childItems()) {
        // A hidden item is skipped along with everything below it.
        if (!child->isVisible()) {
            continue;
        }
        // An item without a "text" property reads as an empty string, so searching for empty text
        // matches the first visible item.
        if (child->property("text").toString() == text) {
            return child;
        }
        if (QQuickItem* found = findText(text, child)) {
            return found;
        }
    }
    return nullptr;
}

void ScreenHarness::click(QQuickItem* item)
{
    // An unscaled item of 100 by 40 at scene position (200, 300) is clicked at (250, 320).
    // Whatever lies on top at that point gets the click.
    const QPointF middle = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&_window, Qt::LeftButton, Qt::NoModifier, middle.toPoint());
}

void ScreenHarness::typeText(const QString& text)
{
    for (const QChar c : text) {
        // Text has to stay within Latin-1, since toLatin1 turns other characters into 0.
        QTest::keyClick(&_window, c.toLatin1());
    }
}

QQuickItem* findNamed(QQuickItem* root, const QString& name)
{
    if (!root) {
        return nullptr;
    }
    // Unlike findText, this also descends into hidden items; root itself is not compared.
    for (QQuickItem* child : root->childItems()) {
        if (child->objectName() == name) {
            return child;
        }
        if (QQuickItem* found = findNamed(child, name)) {
            return found;
        }
    }
    return nullptr;
}

bool shown(QQuickItem* item)
{
    // isVisible already accounts for the ancestors, but opacity is the item's own value, so a
    // faded parent goes unnoticed.
    return item && item->isVisible() && item->opacity() > 0;
}

} // namespace lumro::test
