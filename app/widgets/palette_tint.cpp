#include "app/widgets/palette_tint.h"

#include <QQmlEngine>

#include "app/providers/palette_provider.h"

namespace lumro {
namespace {

PaletteTint* g_instance = nullptr;

} // namespace

PaletteTint::PaletteTint(PaletteProvider& provider, QObject* parent)
    : QObject(parent), _provider(provider), _listening(provider.addListener([this] { Q_EMIT colorChanged(); }))
{
}

PaletteTint::~PaletteTint()
{
    if (g_instance == this) {
        g_instance = nullptr;
    }
}

PaletteTint* PaletteTint::create(QQmlEngine* qmlEngine, QJSEngine* jsEngine)
{
    Q_UNUSED(qmlEngine);
    Q_UNUSED(jsEngine);
    if (!g_instance) {
        qFatal("PaletteTint: no instance was set before the screens were loaded");
    }
    QQmlEngine::setObjectOwnership(g_instance, QQmlEngine::CppOwnership);
    return g_instance;
}

void PaletteTint::setInstance(PaletteTint* tint)
{
    g_instance = tint;
}

PaletteTint* PaletteTint::instance()
{
    return g_instance;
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
