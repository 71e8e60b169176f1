/*
 * Registers the shipped font files with Qt from one table and reports the families this gave. The
 * table's file names drive the loading, while the returned names are those Qt finds in the files.
 */
#include "app/theme/app_fonts.h"

#include <array>

#include <QDir>
#include <QFont>
#include <QFontDatabase>

#include "app/platform/logging.h"

namespace lumro {
namespace {

constexpr std::array kFonts{
    ShippedFont{"Inter-Regular.otf", "Inter"},
    ShippedFont{"Inter-Medium.otf", "Inter"},
    ShippedFont{"Inter-SemiBold.otf", "Inter"},
    ShippedFont{"Inter-Bold.otf", "Inter"},
    ShippedFont{"NotoSerifDisplay-Regular.ttf", "Noto Serif Display"},
    ShippedFont{"NotoSerifDisplay-Bold.ttf", "Noto Serif Display"},
    ShippedFont{"NotoColorEmoji.ttf", "Noto Color Emoji"},
    ShippedFont{"fa-solid-900.ttf", "Font Awesome 6 Free"},
    ShippedFont{"fa-regular-400.ttf", "Font Awesome 6 Free"},
    ShippedFont{"fa-brands-400.ttf", "Font Awesome 6 Brands"},
};

} // namespace

std::span<const ShippedFont> AppFonts::files()
{
    return kFonts;
}

QStringList AppFonts::load(const QString& folder)
{
    const Logger log(QStringLiteral("AppFonts"));
    QStringList families;
    for (const ShippedFont& font : kFonts) {
        const QString path = QDir(folder).filePath(QString::fromLatin1(font.file));
        const int id = QFontDatabase::addApplicationFont(path);
        // Qt gives -1 for a file it cannot load; the loop goes on, so one bad file does not keep
        // the others out.
        if (id < 0) {
            log.warning(QStringLiteral("Cannot load the font %1").arg(path));
            continue;
        }
        for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
            // Several files can provide one family, as the four Inter weights do, and it is listed
            // once.
            if (!families.contains(family)) {
                families.push_back(family);
            }
        }
    }
    // Runs even when a file failed above, because substitutions are registered by family name.
    for (const char* text : {"Inter", "Noto Serif Display"}) {
        QFont::insertSubstitution(QString::fromLatin1(text), QStringLiteral("Noto Color Emoji"));
    }
    return families;
}

} // namespace lumro
