/*
 * Passes the palette provider's shown colour to QML through one process-wide pointer. Both getters
 * ask the provider afresh and its listener only emits colorChanged, so no colour is cached here.
 * setInstance has to run before the engine first calls create, which otherwise aborts through
 * qFatal.
 */
#include "app/widgets/palette_tint.h"

#include <QQmlEngine>

#include "app/providers/palette_provider.h"

namespace lumro {
namespace {

PaletteTint* g_paletteTint = nullptr;

} // namespace

PaletteTint::PaletteTint(PaletteProvider& provider, QObject* parent)
    : QObject(parent), _provider(provider), _listening(provider.addListener([this] { Q_EMIT colorChanged(); }))
{
}

PaletteTint::~PaletteTint()
{
    // Only the current instance clears the pointer, so destroying an older one leaves its
    // replacement in place.
    if (g_paletteTint == this) {
        g_paletteTint = nullptr;
    }
}

PaletteTint* PaletteTint::create(QQmlEngine* qmlEngine, QJSEngine* jsEngine)
{
    Q_UNUSED(qmlEngine);
    Q_UNUSED(jsEngine);
    if (!g_paletteTint) {
        qFatal("PaletteTint: no instance was set before the screens were loaded");
    }
    QQmlEngine::setObjectOwnership(g_paletteTint, QQmlEngine::CppOwnership);
    return g_paletteTint;
}

void PaletteTint::setInstance(PaletteTint* tint)
{
    g_paletteTint = tint;
}

PaletteTint* PaletteTint::instance()
{
    return g_paletteTint;
}

QColor PaletteTint::color() const
{
    const std::optional<Argb> shown = _provider.shownColor();
    return shown ? QColor::fromRgba(*shown) : QColor(Qt::transparent);
}

bool PaletteTint::hasColor() const
{
    return _provider.shownColor().has_value();
}

} // namespace lumro
