/*
 * Prepares what QML screens need before they load: fonts, controls style, default font and
 * colours, import path and image providers. The work in prepareEngine falls in two parts: style,
 * font and palette belong to the process and are set on its first call, while the import path and
 * the providers are set on the engine passed in. It does not load the font files; loadFonts is a
 * separate call.
 */
#include "app/ui_engine.h"

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickStyle>

#include "app/theme/app_fonts.h"
#include "app/widgets/tile_image_provider.h"
#include "app/widgets/white_image_provider.h"

namespace lumro::ui {
namespace {

QPalette darkPalette()
{
    const QColor page(0x18, 0x18, 0x18);
    const QColor accent(0x0e, 0xc8, 0xe1);
    const QColor muted(0x9e, 0x9e, 0x9e);
    QPalette p;
    p.setColor(QPalette::Window, page);
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Base, QColor(0x17, 0x2a, 0x2c));
    p.setColor(QPalette::AlternateBase, QColor(0x12, 0x12, 0x12));
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::Button, page);
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::Mid, muted);
    p.setColor(QPalette::Dark, QColor(0x12, 0x12, 0x12));
    p.setColor(QPalette::Light, QColor(0x2a, 0x2a, 0x2a));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::ToolTipBase, page);
    p.setColor(QPalette::ToolTipText, Qt::white);
    return p;
}

} // namespace

QUrl mainUrl()
{
    return QUrl(QStringLiteral("qrc:/lumro/Lumro/App/Main.qml"));
}

QStringList loadFonts(const QString& assetFolder)
{
    return AppFonts::load(QDir(assetFolder).filePath(QString::fromLatin1(AppFonts::kFolderKey)));
}

void prepareEngine(QQmlEngine& engine)
{
    // The initialiser of a function-local static runs once, so a second engine skips this block
    // and gets only the import path and providers below. Qt Quick Controls needs its style chosen
    // before QML that imports the controls is loaded.
    static const bool styled = [] {
        QQuickStyle::setStyle(QStringLiteral("Lumro.Theme"));
        QFont font(QStringLiteral("Inter"));
        font.setPixelSize(14);
        QGuiApplication::setFont(font);
        QGuiApplication::setPalette(darkPalette());
        return true;
    }();
    Q_UNUSED(styled);
    engine.addImportPath(QString::fromLatin1(kImportPath));
    // The engine takes ownership of a provider. The lookup keeps a second call on the same engine
    // from replacing one already registered.
    if (!engine.imageProvider(QString::fromLatin1(WhiteImageProvider::kName))) {
        engine.addImageProvider(QString::fromLatin1(WhiteImageProvider::kName), new WhiteImageProvider);
    }
    if (!engine.imageProvider(QString::fromLatin1(TileImageProvider::kName))) {
        engine.addImageProvider(QString::fromLatin1(TileImageProvider::kName), new TileImageProvider);
    }
}

} // namespace lumro::ui
