// Screens in a test, as the program shows them: the app's QML modules, the theme's style
// and the shipped fonts, in an offscreen window (QT_QPA_PLATFORM=offscreen under CTest).
// A harness fails the running Qt Test on any warning (QML, JavaScript or Qt), from its
// construction to the end of the test function, its own end included: objects a screen
// shows must outlive the harness (make them first).
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <memory>

namespace lumro::test {

// The first item under root (depth first) whose objectName is name; nullptr when none.
QQuickItem* findNamed(QQuickItem* root, const QString& name);
// The item and every ancestor are visible, and it is not faded out.
bool shown(QQuickItem* item);

class ScreenHarness {
public:
    explicit ScreenHarness(QSize size = QSize(1280, 720));
    ~ScreenHarness();
    ScreenHarness(const ScreenHarness&) = delete;
    ScreenHarness& operator=(const ScreenHarness&) = delete;

    [[nodiscard]] QQmlEngine& engine() { return _engine; }
    [[nodiscard]] QQuickWindow& window() { return _window; }

    // Makes the component at url (or the QML text) the window's content, filling it, and
    // waits until it was drawn. nullptr, with the component's errors logged as warnings
    // (which fail the test), when it does not load.
    QQuickItem* show(const QUrl& url, const QVariantMap& properties = {});
    QQuickItem* showQml(const QByteArray& qml, const QVariantMap& properties = {});
    // The page of a route name, as the router maps it.
    QQuickItem* showRoute(const QString& route);

    // Waits for the next frame of the window; false when none came within the time.
    bool waitForFrame(int timeoutMs = 5000);
    [[nodiscard]] QImage grab();
    // Saves a grab as <name>.png in LUMRO_SHOTS_DIR when that is set.
    void saveShot(const QString& name);

    // The first visible item under root (the content when null) whose "text" property reads
    // text; nullptr when there is none.
    [[nodiscard]] QQuickItem* findText(const QString& text, QQuickItem* root = nullptr) const;
    // Clicks the middle of the item.
    void click(QQuickItem* item);
    // Types the text into the focused control, one key at a time.
    void typeText(const QString& text);

private:
    QQuickItem* create(QQmlComponent& component, const QVariantMap& properties);
    QQuickItem* place(QObject* object);

    QQmlEngine _engine;
    QQuickWindow _window;
    QPointer<QQuickItem> _content;
};

// The engine's asset folder of the build (data/app_assets).
[[nodiscard]] QString buildAssetsFolder();

} // namespace lumro::test
