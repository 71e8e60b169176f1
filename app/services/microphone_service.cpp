/*
 * Keeps the microphone choice as two preference strings, where the id alone decides whether there
 * is a choice.
 */
#include "app/services/microphone_service.h"

#include "app/platform/preferences.h"

namespace lumro {

Task<std::optional<PreferredMicrophone>> MicrophoneService::get()
{
    const Preferences& prefs = Preferences::instance();
    const QString id = prefs.getString(idKey).value_or(QString());
    if (id.isEmpty()) {
        co_return std::nullopt;
    }
    co_return PreferredMicrophone{id, prefs.getString(labelKey).value_or(QString())};
}

Task<> MicrophoneService::set(std::optional<PreferredMicrophone> microphone)
{
    Preferences& prefs = Preferences::instance();
    if (!microphone) {
        prefs.remove(idKey);
        prefs.remove(labelKey);
        co_return;
    }
    prefs.setString(idKey, microphone->id);
    // A label without a usable id is never returned: a microphone stored with an empty id reads
    // back as none.
    prefs.setString(labelKey, microphone->label);
}

} // namespace lumro
