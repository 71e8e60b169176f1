/*
 * Holds the fixed list of speech languages and looks up the label for a code. all() exposes the
 * list in its stored order, and labelForCode() searches that same list, so a language added there
 * reaches both.
 */
#include "app/models/asr_language_option.h"

#include <array>

namespace lumro {
namespace {

// The size is part of the type: Auto-detect plus 38 languages. It has to be raised in both places
// when a row is added, since surplus rows do not compile.
const std::array<AsrLanguageOption, 39>& options()
{
    // Built on the first call and kept for the rest of the process, which keeps the spans from
    // all() valid. Auto-detect and five languages come first; the others, from Arabic on, are
    // sorted by label.
    static const std::array<AsrLanguageOption, 39> list{{
        {QString(), QStringLiteral("Auto-detect")},
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("fr"), QStringLiteral("French")},
        {QStringLiteral("de"), QStringLiteral("German")},
        {QStringLiteral("it"), QStringLiteral("Italian")},
        {QStringLiteral("es"), QStringLiteral("Spanish")},
        {QStringLiteral("ar"), QStringLiteral("Arabic")},
        {QStringLiteral("bn"), QStringLiteral("Bengali")},
        {QStringLiteral("bg"), QStringLiteral("Bulgarian")},
        {QStringLiteral("zh"), QStringLiteral("Chinese")},
        {QStringLiteral("hr"), QStringLiteral("Croatian")},
        {QStringLiteral("cs"), QStringLiteral("Czech")},
        {QStringLiteral("da"), QStringLiteral("Danish")},
        {QStringLiteral("nl"), QStringLiteral("Dutch")},
        {QStringLiteral("et"), QStringLiteral("Estonian")},
        {QStringLiteral("fi"), QStringLiteral("Finnish")},
        {QStringLiteral("el"), QStringLiteral("Greek")},
        {QStringLiteral("he"), QStringLiteral("Hebrew")},
        {QStringLiteral("hi"), QStringLiteral("Hindi")},
        {QStringLiteral("hu"), QStringLiteral("Hungarian")},
        {QStringLiteral("id"), QStringLiteral("Indonesian")},
        {QStringLiteral("ja"), QStringLiteral("Japanese")},
        {QStringLiteral("ko"), QStringLiteral("Korean")},
        {QStringLiteral("lv"), QStringLiteral("Latvian")},
        {QStringLiteral("lt"), QStringLiteral("Lithuanian")},
        {QStringLiteral("no"), QStringLiteral("Norwegian")},
        {QStringLiteral("pl"), QStringLiteral("Polish")},
        {QStringLiteral("pt"), QStringLiteral("Portuguese")},
        {QStringLiteral("ro"), QStringLiteral("Romanian")},
        {QStringLiteral("ru"), QStringLiteral("Russian")},
        {QStringLiteral("sr"), QStringLiteral("Serbian")},
        {QStringLiteral("sk"), QStringLiteral("Slovak")},
        {QStringLiteral("sl"), QStringLiteral("Slovenian")},
        {QStringLiteral("sw"), QStringLiteral("Swahili")},
        {QStringLiteral("sv"), QStringLiteral("Swedish")},
        {QStringLiteral("th"), QStringLiteral("Thai")},
        {QStringLiteral("tr"), QStringLiteral("Turkish")},
        {QStringLiteral("uk"), QStringLiteral("Ukrainian")},
        {QStringLiteral("vi"), QStringLiteral("Vietnamese")},
    }};
    return list;
}

} // namespace

std::span<const AsrLanguageOption> AsrLanguageOption::all()
{
    return options();
}

QString AsrLanguageOption::labelForCode(const QString& code)
{
    // Answers without a search; the text repeats the first row's label, so the two must be changed
    // together.
    if (code.isEmpty()) {
        return QStringLiteral("Auto-detect");
    }
    for (const auto& option : options()) {
        // The comparison is exact and case-sensitive: "de" gives "German", while "DE" and "de-AT"
        // match no row.
        if (option.code == code) {
            return option.label;
        }
    }
    // An unlisted code is returned as its own label, so the caller still has something to show.
    return code;
}

} // namespace lumro
