// The icon font, Font Awesome Free 6, addressed by code point: every icon the screens show
// is a named entry of one table, so a test can check that the shipped font has each glyph.
// QML shows them with Icon { name: "github" } through the Icons singleton.
#pragma once

#include <optional>
#include <span>

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace lumro {

enum class IconStyle { solid, regular, brands };

struct IconGlyph {
    const char* name;
    char32_t codePoint;
    IconStyle style;
};

// An icon by its code point and style alone (the tables of moods, locations and scenes).
struct IconCode {
    char32_t codePoint;
    IconStyle style;

    constexpr bool operator==(const IconCode&) const = default;
};

class IconFont {
public:
    [[nodiscard]] static std::span<const IconGlyph> glyphs();
    // nullptr when the table has no such name.
    [[nodiscard]] static const IconGlyph* find(const QString& name);
    // "Font Awesome 6 Free" (solid 900, regular 400) or "Font Awesome 6 Brands" (400).
    [[nodiscard]] static QString family(IconStyle style);
    [[nodiscard]] static int weight(IconStyle style);
    // The shipped file that holds the style.
    [[nodiscard]] static QString file(IconStyle style);
    // The glyph's text: its one code point.
    [[nodiscard]] static QString text(char32_t codePoint);
    // For QML: {"text", "family", "weight"}, what Icon's glyph property takes.
    [[nodiscard]] static QVariantMap glyph(IconCode icon);
    // glyph(icon), or null without an icon.
    [[nodiscard]] static QVariant glyphOrNull(const std::optional<IconCode>& icon);
};

// The icon table for QML. An unknown name prints a warning, which fails the screen tests.
class Icons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // The glyph's text (one code point); empty for an unknown name.
    Q_INVOKABLE QString text(const QString& name) const;
    Q_INVOKABLE QString family(const QString& name) const;
    Q_INVOKABLE int weight(const QString& name) const;

private:
    [[nodiscard]] const IconGlyph* lookup(const QString& name) const;
};

} // namespace lumro
