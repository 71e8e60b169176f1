/*
 * Turns asset keys into local file URLs and transport button names into icon-font text for QML. A
 * glyph's text belongs with the family and weight returned here, since both come from the solid
 * style.
 */
#include "app/widgets/stand_in_art.h"

#include <QFileInfo>

#include "app/platform/assets.h"
#include "app/theme/icon_font.h"

namespace lumro {

QUrl StandInArt::picture(const QString& key) const
{
    const QString path = assets::pathFor(key);
    // A directory or a missing file also gives the empty URL, which hasPicture() reads as "no
    // picture".
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        return {};
    }
    return QUrl::fromLocalFile(path);
}

QString StandInArt::transportGlyph(const QString& name) const
{
    // Zero marks an unknown name and becomes the empty string below.
    char32_t codePoint = 0;
    if (name == QLatin1String("previous")) {
        codePoint = 0xf048; // backward-step
    } else if (name == QLatin1String("next")) {
        codePoint = 0xf051; // forward-step
    } else if (name == QLatin1String("play")) {
        codePoint = 0xf04b;
    } else if (name == QLatin1String("pause")) {
        codePoint = 0xf04c;
    }
    return codePoint ? QString::fromUcs4(&codePoint, 1) : QString();
}

QString StandInArt::transportFamily() const
{
    return IconFont::family(IconStyle::solid);
}

int StandInArt::transportWeight() const
{
    return IconFont::weight(IconStyle::solid);
}

} // namespace lumro
