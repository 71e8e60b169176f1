// The screen harness itself: a screen that loads cleanly passes, a screen that prints any
// QML warning fails the test it runs in, and a logic value shown through the one adapter
// follows its observable on screen.
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "app/after_frame.h"
#include "app/observable_property.h"
#include "tests/support/screen_harness.h"

namespace lumro {

// A view object as the screens have them: one logic value as a NOTIFY property.
class CounterView : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit CounterView(Observable<int>& source) : _count(source, this, &CounterView::countChanged) {}
    [[nodiscard]] int count() const { return _count.value(); }

Q_SIGNALS:
    void countChanged();

private:
    ObservableProperty<int> _count;
};

class ScreenHarnessTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aCleanScreenPasses()
    {
        test::ScreenHarness harness;
        QQuickItem* item = harness.showQml(R"(
            import QtQuick
            import QtQuick.Controls
            import Lumro.Theme
            Page { StyledLabel { text: "Ready"; textStyle: AppTheme.displaySmall } }
        )");
        QVERIFY(item);
        QVERIFY(harness.findText(QStringLiteral("Ready")));
    }

    void anyQmlWarningFailsTheTest_data()
    {
        QTest::addColumn<QByteArray>("qml");
        QTest::addColumn<QString>("warning");
        QTest::newRow("type error in a binding")
            << QByteArray("import QtQuick\nRectangle { property var m: ({ a: 1 }); color: m }")
            << QStringLiteral("Unable to assign QJSValue to QColor");
        QTest::newRow("unknown name in a binding")
            << QByteArray("import QtQuick\nItem { width: noSuchValue }") << QStringLiteral("noSuchValue is not defined");
        QTest::newRow("console.warn")
            << QByteArray("import QtQuick\nItem { Component.onCompleted: console.warn(\"careful\") }")
            << QStringLiteral("careful");
        QTest::newRow("unknown icon") << QByteArray("import QtQuick\nimport Lumro.Theme\nIcon { name: \"no-such-icon\" }")
                                      << QStringLiteral("no icon named");
    }

    // Runs this test binary again on the demonstration below with the faulty screen.
    void anyQmlWarningFailsTheTest()
    {
        QFETCH(QByteArray, qml);
        QFETCH(QString, warning);
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("LUMRO_HARNESS_DEMO_QML"), QString::fromUtf8(qml));
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("demonstration")});
        QVERIFY(run.waitForFinished(60000));
        const QString output = QString::fromUtf8(run.readAll());
        QVERIFY2(run.exitCode() != 0, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("FAIL!  : lumro::ScreenHarnessTest::demonstration()")), qPrintable(output));
        QVERIFY2(output.contains(warning), qPrintable(output));
    }

    // Shows the screen given in LUMRO_HARNESS_DEMO_QML; skipped in a normal run.
    void demonstration()
    {
        const QByteArray qml = qgetenv("LUMRO_HARNESS_DEMO_QML");
        if (qml.isEmpty()) {
            QSKIP("run by anyQmlWarningFailsTheTest");
        }
        test::ScreenHarness harness;
        harness.showQml(qml);
        harness.waitForFrame();
    }

    void aLogicValueFollowsItsObservableOnScreen()
    {
        // Made before the harness, so they outlive the screen that shows them.
        Observable<int> source(1);
        CounterView view(source);
        test::ScreenHarness harness;
        QSignalSpy changes(&view, &CounterView::countChanged);
        QQuickItem* item = harness.showQml(R"(
            import QtQuick
            import Lumro.Theme
            Rectangle {
                required property QtObject view
                color: AppTheme.page
                Text { objectName: "count"; text: "count " + view.count; color: "white" }
            }
        )",
            {{QStringLiteral("view"), QVariant::fromValue<QObject*>(&view)}});
        QVERIFY(item);
        auto* label = item->findChild<QQuickItem*>(QStringLiteral("count"));
        QVERIFY(label);
        QCOMPARE(label->property("text").toString(), QStringLiteral("count 1"));

        source.set(2);
        source.set(2); // no change, no signal
        source.set(3);
        QCOMPARE(changes.count(), 2);
        QCOMPARE(label->property("text").toString(), QStringLiteral("count 3"));
    }

    // Frames swapped on the render thread queue their calls; two queued before the first
    // runs still start the page once.
    void afterNextFrameRunsOnceForFramesQueuedTogether()
    {
        test::ScreenHarness harness;
        QQuickItem* item = harness.showQml("import QtQuick\nItem { width: 10; height: 10 }");
        QVERIFY(item && item->window());
        int runs = 0;
        afterNextFrame(item, [&runs] { ++runs; });
        Q_EMIT item->window()->frameSwapped();
        Q_EMIT item->window()->frameSwapped();
        QTRY_VERIFY(runs > 0);
        QTest::qWait(50);
        QCOMPARE(runs, 1);
    }
};

} // namespace lumro

QTEST_MAIN(lumro::ScreenHarnessTest)
#include "screen_harness_test.moc"
