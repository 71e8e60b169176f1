/*
 * Joins a fixed prefix to RemoteConfigService's label on each call, caching nothing.
 */
#include "app/widgets/prompt_version.h"

#include "app/services/remote_config_service.h"

namespace lumro {

QString PromptVersion::text() const
{
    return QStringLiteral("Prompt Version: ") + RemoteConfigService::instance().llmPromptVersionLabel();
}

} // namespace lumro
