// The transcription language in the preferences store ("" = automatic detection).
#pragma once

#include "app/platform/async.h"

namespace lumro {

class AsrLanguageService {
public:
    static inline const QString languageKey = QStringLiteral("asr_language");

    // The stored code, "" (automatic detection) included; "en" when nothing is stored.
    [[nodiscard]] static Task<QString> getLanguage();
    // Stores the code as given, "" included.
    [[nodiscard]] static Task<> setLanguage(QString code);
};

} // namespace lumro
