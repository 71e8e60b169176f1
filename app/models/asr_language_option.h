// One transcription language the language dialogs offer; the empty code means automatic
// detection.
#pragma once

#include <span>

#include <QString>

namespace lumro {

struct AsrLanguageOption {
    QString code;
    QString label;
    friend bool operator==(const AsrLanguageOption&, const AsrLanguageOption&) = default;

    // Every option in dialog order: automatic detection, English, French, German, Italian,
    // Spanish, then the others by their English names.
    [[nodiscard]] static std::span<const AsrLanguageOption> all();

    // "Auto-detect" for "", the option's label for a listed code, else the code itself.
    [[nodiscard]] static QString labelForCode(const QString& code);
};

} // namespace lumro
