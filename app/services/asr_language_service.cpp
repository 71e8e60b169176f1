#include "app/services/asr_language_service.h"

#include "app/platform/preferences.h"

namespace lumro {

Task<QString> AsrLanguageService::getLanguage()
{
    // An empty code is the user's choice of automatic detection and is kept as such.
    co_return Preferences::instance().getString(languageKey).value_or(QStringLiteral("en"));
}

Task<> AsrLanguageService::setLanguage(QString code)
{
    Preferences::instance().setString(languageKey, code);
    co_return;
}

} // namespace lumro
