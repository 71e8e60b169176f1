// Shows one page of the app in a real window titled "lumro", as the program draws it, for
// screenshots of pages the program does not lead to (scripts/screenshot):
//   lumro-screens [--signed-in] [--size WxH] <route or page name>
// A route ("/theme-showcase") or a page name ("LogoShowcase") shows that page's component
// alone; "Main" shows the whole app from its loading page, on a stand-in sign-in state.
#include <cstdio>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include "app/platform/assets.h"
#include "app/platform/cloud.h"
#include "app/router.h"
#include "app/ui_engine.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/screen_harness.h"

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    const bool signedIn = args.removeAll(QStringLiteral("--signed-in")) > 0;
    QSize size(1280, 720);
    if (const qsizetype i = args.indexOf(QStringLiteral("--size")); i >= 0 && i + 1 < args.size()) {
        const QStringList wh = args.at(i + 1).split(QLatin1Char('x'));
        if (wh.size() == 2) {
            size = QSize(wh[0].toInt(), wh[1].toInt());
        }
        args.remove(i, 2);
    }
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: lumro-screens [--signed-in] [--size WxH] <route or page name | Main>\n");
        return 2;
    }
    const QString what = args.first();

    lumro::test::FakeCloudAuth auth;
    if (signedIn) {
        auth.signInAs(lumro::CloudUser{QStringLiteral("viewer"), QStringLiteral("viewer@lumro.example"), {}});
    }
    lumro::cloud::install(&auth, nullptr, nullptr);
    lumro::Router router(&auth);
    lumro::Router::setInstance(&router);

    lumro::ui::loadFonts(lumro::test::buildAssetsFolder());
    lumro::assets::setFolder(lumro::test::buildAssetsFolder());
    QQuickView view;
    lumro::ui::prepareEngine(*view.engine());
    view.setTitle(QStringLiteral("lumro"));
    view.setColor(QColor(0x18, 0x18, 0x18));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(size);
    QUrl url;
    if (what == QLatin1String("Main")) {
        url = lumro::ui::mainUrl();
    } else if (what.startsWith(QLatin1Char('/'))) {
        url = lumro::Router::pageUrl(what);
    } else {
        url = QUrl(QStringLiteral("qrc:/lumro/Lumro/App/pages/%1.qml").arg(what));
    }
    view.setSource(url);
    if (view.status() != QQuickView::Ready) {
        for (const QQmlError& error : view.errors()) {
            std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        }
        return 1;
    }
    view.show();
    const int rc = QGuiApplication::exec();
    lumro::cloud::install(nullptr, nullptr, nullptr);
    return rc;
}
