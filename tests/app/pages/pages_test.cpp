// The pages on screen: each route's page loads without a warning; the loading page routes
// by the sign-in state (at start and from an unknown route name); the theme showcase shows
// the theme's colours and opens and closes its dialog.
#include <QQuickItem>
#include <QTest>

#include "app/platform/cloud.h"
#include "app/router.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/home_page_world.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

// QColor equality has no tolerance, so a grabbed pixel that is off by one in a single channel
// fails its check.
const QColor kPage(0x18, 0x18, 0x18);
const QColor kAccent(0x0e, 0xc8, 0xe1);
const QColor kFieldFill(0x17, 0x2a, 0x2c);
const QColor kMuted(0x9e, 0x9e, 0x9e);
const QColor kErrorBorder(0xf4, 0x43, 0x36);

// The point counts in image pixels and is rounded to the nearest one. Scene points from inside()
// fit only while the grab has one pixel per scene unit. Outside the image, Qt returns an invalid
// colour, which equals none of the constants.
QColor pixel(const QImage& image, QPointF at)
{
    return image.pixelColor(at.toPoint());
}

// A point inside item, dx and dy from its top left, in the window.
QPointF inside(QQuickItem* item, qreal dx, qreal dy)
{
    return item->mapToScene(QPointF(dx, dy));
}

// The nearest ancestor (or the item) whose class name contains name.
QQuickItem* ancestorOfType(QQuickItem* item, const char* name)
{
    // The walk starts at the item itself, and a null item skips the loop, so a failed text search
    // comes out as nullptr for the caller's QVERIFY. The name is matched as a substring because
    // QML types carry generated suffixes, as in Button_QMLTYPE_5.
    for (QQuickItem* i = item; i; i = i->parentItem()) {
        if (QString::fromLatin1(i->metaObject()->className()).contains(QLatin1String(name))) {
            return i;
        }
    }
    return nullptr;
}

} // namespace

// Qt Test runs every test on one instance of this class, so _auth and _router keep their state
// from one row to the next, while _home is rebuilt each time.
class PagesTest : public QObject {
    Q_OBJECT

private:
    test::FakeCloudAuth _auth;
    // Declared after _auth because it holds its address: members are built in this order and
    // destroyed in reverse.
    Router _router{&_auth};
    std::unique_ptr<test::HomePageWorld> _home; // what the home page reaches

private Q_SLOTS:
    void init()
    {
        // Qt Test calls init() before each test and each data row, so no page meets the leftovers
        // of an earlier home page.
        _home = std::make_unique<test::HomePageWorld>();
        Router::setInstance(&_router);
    }

    void cleanup()
    {
        // Runs even when a failed check has returned early from a test, so tests that register a
        // router of their own need not undo it.
        Router::setInstance(nullptr);
        _home.reset();
    }

    // Qt Test pairs this table with the test of the same name without _data. Each row gives a
    // route and a text that proves its page is up.
    void everyRouteShowsItsPage_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("text");
        // The settings panel's tab bar: its pages are made only when shown.
        QTest::newRow("home") << "/home"
                              << "Location";
        QTest::newRow("login") << "/login"
                               << "Begin your adventure";
        QTest::newRow("signup") << "/signup"
                                << "Sign Up";
        QTest::newRow("theme showcase") << "/theme-showcase"
                                        << "Theme Showcase";
        // The empty text makes the test check a pixel instead of searching for words.
        QTest::newRow("loading page") << "/"
                                      << "";
    }

    void everyRouteShowsItsPage()
    {
        QFETCH(QString, route);
        QFETCH(QString, text);
        test::ScreenHarness harness;
        QQuickItem* page = harness.showRoute(route);
        QVERIFY(page);
        if (text.isEmpty()) {
            // The loading page: black, no text.
            QCOMPARE(pixel(harness.grab(), QPointF(640, 360)), QColor(Qt::black));
        } else {
            // Polls, since a page's text may turn up some event loop turns after the route is
            // shown. The second argument names the missing text on failure.
            QTRY_VERIFY2(harness.findText(text), qPrintable(text));
        }
        // Slashes can't stand in a file name: "/theme-showcase" is saved as "route_theme-showcase"
        // and "/" as "route_". The copy keeps replace() from changing route itself.
        harness.saveShot(QStringLiteral("route") + QString(route).replace(QLatin1Char('/'), QLatin1Char('_')));
    }

    void theLoadingPageRoutesBySignInState_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("text");
        QTest::newRow("signed in") << true << "/home"
                                   << "Location";
        QTest::newRow("signed out") << false << "/login"
                                    << "Begin your adventure";
    }

    void theLoadingPageRoutesBySignInState()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, route);
        QFETCH(QString, text);
        // A fresh auth and router per row start with no earlier routes. The order auth, router,
        // harness matters: the harness is destroyed first, while the router and auth its pages use
        // still exist.
        test::FakeCloudAuth auth;
        if (signedIn) {
            // Signed in before anything is shown, so the loading page finds this state on its
            // first look.
            auth.signInAs(CloudUser{QStringLiteral("u1"), QStringLiteral("a@b.c"), {}});
        }
        Router router(&auth);
        // Takes the place of the router that init() registered, and must come before Main.qml is
        // shown.
        Router::setInstance(&router);
        test::ScreenHarness harness;
        QVERIFY(harness.show(QUrl(QStringLiteral("qrc:/lumro/Lumro/App/Main.qml"))));
        QTRY_COMPARE(router.currentRoute(), route);
        QCOMPARE(router.routes(), QStringList{route}); // replaced, not stacked
        QTRY_VERIFY(harness.findText(text));
    }

    void anUnknownRouteShowsTheLoadingPageWhichRoutesAgain()
    {
        test::FakeCloudAuth auth;
        Router router(&auth);
        Router::setInstance(&router);
        test::ScreenHarness harness;
        QVERIFY(harness.show(QUrl(QStringLiteral("qrc:/lumro/Lumro/App/Main.qml"))));
        // Lets the signed-out start finish first, so the sign-in below can't affect that first
        // decision.
        QTRY_COMPARE(router.currentRoute(), QStringLiteral("/login"));

        // The state now differs from the one that led to "/login", so reaching "/home" needs a new
        // decision.
        auth.signInAs(CloudUser{QStringLiteral("u1"), QStringLiteral("a@b.c"), {}});
        router.replace(QStringLiteral("/no-such-page"));
        QTRY_COMPARE(router.currentRoute(), QStringLiteral("/home"));
        QTRY_VERIFY(harness.findText(QStringLiteral("Location")));
    }

    void theThemeShowcaseShowsTheTheme()
    {
        // Tall enough to show the whole page without scrolling.
        test::ScreenHarness harness(QSize(1000, 2000));
        QVERIFY(harness.showRoute(QStringLiteral("/theme-showcase")));
        for (const char* text : {"Typography", "Display Large", "Display Medium", "Display Small", "Body Text Styles:",
                 "Body Large - The quick brown fox", "Body Medium - The quick brown fox", "Body Small - The quick brown fox",
                 "Buttons", "Elevated Button", "Text Button", "Input Fields", "This is an error message", "Colors",
                 "Primary", "Dark Gray", "Gray", "Logo Showcase", "FontAwesome Icons", "GitHub", "Twitter", "LinkedIn",
                 "Discord", "Apple", "Android", "Qt Quick Icons", "Qt Quick", "Favorite", "Star", "Show Dialog"}) {
            QVERIFY2(harness.findText(QString::fromUtf8(text)), text);
        }
        // One grab serves all the pixel checks below, so nothing may move the layout between here
        // and the last of them.
        const QImage shot = harness.grab();
        harness.saveShot(QStringLiteral("theme-showcase-tall"));
        // Five pixels from the right edge of a 1000 wide window is inside the 16 padding, where
        // only the page background shows.
        QCOMPARE(pixel(shot, QPointF(995, 995)), kPage);

        // The search finds the label, so climb to the button around it to measure the whole
        // control.
        QQuickItem* raised = ancestorOfType(harness.findText(QStringLiteral("Elevated Button")), "Button");
        QVERIFY(raised);
        // Eight pixels in at half height keeps clear of the corners and hits the button's fill.
        QCOMPARE(pixel(shot, inside(raised, 8, raised->height() / 2)), kAccent);
        QVERIFY(raised->height() >= 48);
        // 1000 less 16 on both sides is 968, and the extra 1 allows for rounding.
        QVERIFY(raised->width() >= 1000 - 32 - 1); // full width inside the 16 padding

        QQuickItem* regular = harness.findText(QStringLiteral("Regular Input Field"));
        QVERIFY(regular);
        // Relies on the text being a direct child of the field. An extra item between them would
        // shift every point measured below.
        QQuickItem* field = regular->parentItem();
        // Near the right end, away from the text, the pixel is fill. The next check takes the top
        // edge at mid-width, where the border runs.
        QCOMPARE(pixel(shot, inside(field, field->width() - 20, 28)), kFieldFill);
        QCOMPARE(pixel(shot, inside(field, field->width() / 2, 0)), kMuted);

        QQuickItem* errorText = harness.findText(QStringLiteral("This is an error message"));
        // The loop above has already required this text, and "Primary" too, so neither gets a null
        // check here.
        QQuickItem* errorField = errorText->parentItem();
        // The same spot as on the regular field, so the two checks differ only in the error state.
        QCOMPARE(pixel(shot, inside(errorField, errorField->width() / 2, 0)), kErrorBorder);

        QQuickItem* primary = harness.findText(QStringLiteral("Primary"));
        QCOMPARE(pixel(shot, inside(primary->parentItem(), 40, 40)), kAccent);
    }

    void theShowcaseDialogOpensAndCloses()
    {
        // Tall enough that the "Show Dialog" button is in view and can be clicked.
        test::ScreenHarness harness(QSize(1000, 2000));
        QVERIFY(harness.showRoute(QStringLiteral("/theme-showcase")));
        // Without this, a dialog that was open from the start would pass the check after the
        // click.
        QVERIFY(!harness.findText(QStringLiteral("Dialog Title")));
        harness.click(harness.findText(QStringLiteral("Show Dialog")));
        QTRY_VERIFY(harness.findText(QStringLiteral("Dialog Title")));
        QQuickItem* body = harness.findText(QStringLiteral("This is a sample dialog to showcase the dialog theme."));
        QVERIFY(body);
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("theme-showcase-dialog"));
        // The dialog's own background, inside its rounded corners.
        QCOMPARE(pixel(harness.grab(), inside(body, -12, body->height() / 2)), kPage);

        QQuickItem* close = harness.findText(QStringLiteral("Close"));
        QVERIFY(close);
        harness.click(close);
        // Polls because the dialog may take some frames to go away.
        QTRY_VERIFY(!harness.findText(QStringLiteral("Dialog Title")));
    }
};

} // namespace lumro

// The class has Q_OBJECT in a .cpp file, so its moc output must be included here, after the class.
QTEST_MAIN(lumro::PagesTest)
#include "pages_test.moc"
