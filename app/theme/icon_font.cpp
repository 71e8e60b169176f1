/*
 * Maps icon names to code points and styles, and styles to the font family, weight and file that
 * draw them. QML reaches the table by name through Icons, which asks IconFont for the entry and
 * then for each font property. Code that already holds a code point and style skips the table and
 * gets all the properties at once as a map. Text, family and weight must come from the same icon,
 * since a code point drawn with another style's font can show a different glyph or none.
 */
#include "app/theme/icon_font.h"

#include <array>

#include <QFont>

namespace lumro {
namespace {

// Names must stay unique, as a lookup stops at the first match. A code point may repeat with
// another style: "person" and "person-outline" are both 0xf007, solid and regular.
constexpr std::array kGlyphs{
    // The theme showcase's brand icons.
    IconGlyph{"github", 0xf09b, IconStyle::brands},
    IconGlyph{"twitter", 0xf099, IconStyle::brands},
    IconGlyph{"linkedin", 0xf08c, IconStyle::brands},
    IconGlyph{"discord", 0xf392, IconStyle::brands},
    IconGlyph{"apple", 0xf179, IconStyle::brands},
    IconGlyph{"android", 0xf17b, IconStyle::brands},
    // The control bar's transport.
    IconGlyph{"previous", 0xf048, IconStyle::solid}, // backward-step
    IconGlyph{"next", 0xf051, IconStyle::solid},     // forward-step
    IconGlyph{"play", 0xf04b, IconStyle::solid},
    IconGlyph{"pause", 0xf04c, IconStyle::solid},
    // Fields and title bars.
    IconGlyph{"search", 0xf002, IconStyle::solid},
    IconGlyph{"error", 0xf06a, IconStyle::solid},
    IconGlyph{"back", 0xf060, IconStyle::solid},
    // The log-in and sign-up pages.
    IconGlyph{"email", 0xf0e0, IconStyle::solid},
    IconGlyph{"lock", 0xf023, IconStyle::solid},
    IconGlyph{"facebook", 0xf09a, IconStyle::brands},
    IconGlyph{"google", 0xf1a0, IconStyle::brands},
    // Dialogs, the pending-change chips, the help dialogs' buttons, the microphone list.
    IconGlyph{"close", 0xf00d, IconStyle::solid}, // xmark
    IconGlyph{"check", 0xf00c, IconStyle::solid},
    IconGlyph{"graduation-cap", 0xf19d, IconStyle::solid},
    IconGlyph{"refresh", 0xf021, IconStyle::solid}, // arrows-rotate
    // The room panel (pencil: pen; more: ellipsis-vertical).
    IconGlyph{"copy", 0xf0c5, IconStyle::regular},
    IconGlyph{"pencil", 0xf303, IconStyle::solid},
    IconGlyph{"person", 0xf007, IconStyle::solid},
    IconGlyph{"person-outline", 0xf007, IconStyle::regular},
    IconGlyph{"more", 0xf142, IconStyle::solid},
    // The scene builder; the settings tab and the side drawer (layers: layer-group).
    IconGlyph{"plus", 0xf067, IconStyle::solid},
    IconGlyph{"trash", 0xf1f8, IconStyle::solid},
    IconGlyph{"list", 0xf03a, IconStyle::solid},
    IconGlyph{"book", 0xf02d, IconStyle::solid},
    IconGlyph{"layers", 0xf5fd, IconStyle::solid},
    IconGlyph{"microphone", 0xf130, IconStyle::solid},
};

} // namespace

std::span<const IconGlyph> IconFont::glyphs()
{
    return kGlyphs;
}

// Scans the table in order and compares case-sensitively. The pointer leads into the constant
// table, so it stays valid for the whole run and must not be freed.
const IconGlyph* IconFont::find(const QString& name)
{
    for (const IconGlyph& glyph : kGlyphs) {
        if (name == QLatin1String(glyph.name)) {
            return &glyph;
        }
    }
    return nullptr;
}

QString IconFont::family(IconStyle style)
{
    // Solid and regular share one family name, so only the weight tells them apart; brands have a
    // family of their own.
    return style == IconStyle::brands ? QStringLiteral("Font Awesome 6 Brands") : QStringLiteral("Font Awesome 6 Free");
}

int IconFont::weight(IconStyle style)
{
    // QFont::Black is 900 and QFont::Normal is 400, the weights that pick the solid and the
    // regular or brands face.
    return style == IconStyle::solid ? QFont::Black : QFont::Normal;
}

QString IconFont::file(IconStyle style)
{
    switch (style) {
    case IconStyle::solid:
        return QStringLiteral("fa-solid-900.ttf");
    case IconStyle::regular:
        return QStringLiteral("fa-regular-400.ttf");
    case IconStyle::brands:
        return QStringLiteral("fa-brands-400.ttf");
    }
    // Reached only by a value outside the enum; without a default case, compilers can warn when a
    // new style is not handled here.
    return {};
}

QString IconFont::text(char32_t codePoint)
{
    return QString::fromUcs4(&codePoint, 1);
}

QVariantMap IconFont::glyph(IconCode icon)
{
    return {{QStringLiteral("text"), text(icon.codePoint)}, {QStringLiteral("family"), family(icon.style)},
        {QStringLiteral("weight"), weight(icon.style)}};
}

QVariant IconFont::glyphOrNull(const std::optional<IconCode>& icon)
{
    // The null pointer variant arrives in QML as null, whereas an empty QVariant would arrive as
    // undefined.
    return icon ? QVariant(glyph(*icon)) : QVariant::fromValue(nullptr);
}

// The one place that warns about an unknown name. Only text() goes through it, so an icon that
// binds text, family and weight reports a wrong name from one of the three, not from each.
const IconGlyph* Icons::lookup(const QString& name) const
{
    const IconGlyph* glyph = IconFont::find(name);
    if (!glyph) {
        qWarning("Icons: no icon named \"%s\"", qPrintable(name));
    }
    return glyph;
}

QString Icons::text(const QString& name) const
{
    const IconGlyph* glyph = lookup(name);
    if (!glyph) {
        return {};
    }
    return IconFont::text(glyph->codePoint);
}

QString Icons::family(const QString& name) const
{
    const IconGlyph* glyph = IconFont::find(name);
    // An unknown name falls back to solid, here and in weight(), giving "Font Awesome 6 Free" at
    // 900: a valid font to go with the empty text.
    return IconFont::family(glyph ? glyph->style : IconStyle::solid);
}

int Icons::weight(const QString& name) const
{
    const IconGlyph* glyph = IconFont::find(name);
    return IconFont::weight(glyph ? glyph->style : IconStyle::solid);
}

} // namespace lumro
