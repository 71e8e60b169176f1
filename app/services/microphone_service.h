// The preferred input device in the preferences store; none means the system default.
#pragma once

#include <optional>

#include "app/models/preferred_microphone.h"
#include "app/platform/async.h"

namespace lumro {

class MicrophoneService {
public:
    static inline const QString idKey = QStringLiteral("preferred_microphone_id");
    static inline const QString labelKey = QStringLiteral("preferred_microphone_label");

    // None when no id (or an empty one) is stored; a missing label reads as "".
    [[nodiscard]] static Task<std::optional<PreferredMicrophone>> get();
    // None removes both keys; otherwise writes the id, then the label.
    [[nodiscard]] static Task<> set(std::optional<PreferredMicrophone> microphone);
};

} // namespace lumro
