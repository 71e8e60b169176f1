// The fonts the app ships among its assets ("assets/fonts/"), loaded at start-up so that
// nothing on screen depends on the system's fonts: Inter for body text, Noto Serif Display
// for titles, Noto Color Emoji for emoji in any text, and Font Awesome Free 6 for icons.
#pragma once

#include <span>

#include <QString>
#include <QStringList>

namespace lumro {

struct ShippedFont {
    const char* file;   // in the font folder
    const char* family; // the family the file provides
};

class AppFonts {
public:
    // The asset key of the font folder.
    static constexpr const char* kFolderKey = "assets/fonts";

    [[nodiscard]] static std::span<const ShippedFont> files();

    // Adds every shipped file of folder to the application's fonts and lets emoji in the
    // text families fall back to the emoji font. Returns the families it added; a file that
    // is missing or unreadable is logged as a warning and skipped.
    static QStringList load(const QString& folder);
};

} // namespace lumro
