/*
 * Serves the prompts from two layers: an array of local asset texts and a map of remote texts,
 * where a remote text wins for its own key only. initialize() refills both, local first, and turns
 * a failed fetch into a warning. Until it has run, the prompts are empty strings. The position in
 * promptKeys() ties the parts together, since the local array and the public getters use the same
 * index.
 */
#include "app/services/remote_config_service.h"

#include <QStringList>

#include "app/services/backend_functions.h"
#include "common/value.h"

namespace lumro {
namespace {
// Not owned: it points to the static service or to one the caller of setInstance() keeps alive.
RemoteConfigService* g_remoteConfig = nullptr;

// A JSON value in its text form: a string as it stands, anything else as JSON.
QString textForm(const Value& v)
{
    if (v.is_string()) {
        return QString::fromStdString(v.get<std::string>());
    }
    // Invalid UTF-8 is replaced in the output; the default handler would throw instead.
    return QString::fromStdString(v.dump(-1, ' ', false, Value::error_handler_t::replace));
}
} // namespace

// The order is a contract: locationPrompt() asks for index 0, moodPrompt() for 1, and so on.
// Moving an entry without changing those getters would hand out the wrong prompt.
const std::array<RemoteConfigService::PromptKey, 4>& RemoteConfigService::promptKeys()
{
    static const std::array<PromptKey, 4> keys{{
        {"location_prompt", "assets/prompts/location_prompt.txt"},
        {"mood_prompt", "assets/prompts/mood_prompt.txt"},
        {"scene_prompt", "assets/prompts/scene_prompt.txt"},
        {"wrong_scene_evaluation_prompt", "assets/prompts/wrong_scene_evaluation_prompt.txt"},
    }};
    return keys;
}

RemoteConfigService::RemoteConfigService(AssetTextReader readAsset, BackendFunctions* functions, Clock& clock)
    : _readAsset(std::move(readAsset)), _functions(functions), _clock(clock)
{
}

RemoteConfigService& RemoteConfigService::instance()
{
    // The static service is built only if no other instance was set by then. After
    // setInstance(nullptr) the next call puts the static one in place again.
    if (!g_remoteConfig) {
        static RemoteConfigService service;
        g_remoteConfig = &service;
    }
    return *g_remoteConfig;
}

void RemoteConfigService::setInstance(RemoteConfigService* service)
{
    g_remoteConfig = service;
}

QString RemoteConfigService::prompt(std::size_t index) const
{
    // The index is not checked and must be below 4. The local text that serves as fallback can be
    // empty if its asset failed to load.
    const auto it = _remotePrompts.find(QString::fromLatin1(promptKeys()[index].key));
    return it != _remotePrompts.end() ? it->second : _localPrompts[index];
}

QString RemoteConfigService::firestorePromptLabel() const
{
    return _remoteVersion ? QStringLiteral("Firestore-") + *_remoteVersion : QStringLiteral("Firestore");
}

QString RemoteConfigService::llmPromptVersionLabel() const
{
    // The map only ever receives keys from promptKeys(), so comparing sizes is enough to know that
    // all are remote. Example: two remote prompts with version 7 give "Mixed (Firestore-7 +
    // Local)".
    const std::size_t remote = _remotePrompts.size();
    if (remote == promptKeys().size()) {
        return firestorePromptLabel();
    }
    if (remote > 0) {
        return QStringLiteral("Mixed (") + firestorePromptLabel() + QStringLiteral(" + Local)");
    }
    return QStringLiteral("Local");
}

Task<> RemoteConfigService::initialize()
{
    // The local texts are in place before the request is awaited, so a prompt asked for meanwhile
    // is answered. Clearing the remote map means that texts from an earlier run do not survive a
    // failed fetch.
    _loadLocalPromptAssets();
    _remotePrompts.clear();
    _remoteVersion.reset();
    _remoteConfigStatus.reset();
    _endpointError.reset();
    try {
        co_await _loadFirebasePromptsFromHttps();
    } catch (...) {
        const QString error = describeException(std::current_exception());
        // Kept for the summary line, which names it when no remote prompt was taken.
        _endpointError = error;
        _log.warning(QStringLiteral("Firebase LLM prompt endpoint unavailable, using fallback prompts: ") + error);
    }
    _remoteConfigStatus = QStringLiteral("Firebase Remote Config is not supported on this platform");
    _logLlmPromptSourceSummary();
}

void RemoteConfigService::_loadLocalPromptAssets()
{
    for (std::size_t i = 0; i < promptKeys().size(); ++i) {
        const QString assetKey = QString::fromLatin1(promptKeys()[i].assetKey);
        try {
            _localPrompts[i] = _readAsset(assetKey);
        } catch (...) {
            // A reload that fails drops the text of an earlier run as well, and the loop goes on
            // with the other prompts.
            _localPrompts[i].clear();
            _log.warning(QStringLiteral("Failed to load local prompt asset \"") + assetKey + QStringLiteral("\": ")
                + describeException(std::current_exception()));
        }
    }
}

Task<> RemoteConfigService::_loadFirebasePromptsFromHttps()
{
    // No credential: the prompts are not secret, and the launch loads them before any sign-in.
    BackendFunctions& functions = _functions ? *_functions : BackendFunctions::instance();
    // The limit is given twice: to the request itself and to the wrapper, which measures it on the
    // injected clock.
    const HttpResponse response =
        co_await withTimeout(functions.get(QStringLiteral("/get_llm_prompts"), HttpHeaders{}, kPromptFetchTimeout),
            kPromptFetchTimeout, std::string("Prompt request timed out after 10 s"), _clock);
    const QString body = response.text();
    if (response.status != 200) {
        // Only the first 200 characters of the body go into the message, which ends up in the log.
        throw Exception(QStringLiteral("HTTP %1: ").arg(response.status) + body.left(200));
    }
    const std::optional<Value> decoded = value::parse(body.toStdString());
    if (!decoded) {
        throw Exception("Prompt response was not valid JSON");
    }
    if (!decoded->is_object()) {
        throw Exception("Prompt response was not a JSON object");
    }
    const Value* prompts = value::find(*decoded, "prompts");
    if (!prompts || !prompts->is_object()) {
        throw Exception("Prompt response did not include a prompts object");
    }
    // Collected apart and moved in only when something was found, so a useless answer leaves the
    // remote map empty. Keys outside promptKeys() are ignored, and a missing, empty or non-text
    // value leaves that prompt to its local text.
    std::map<QString, QString> taken;
    for (const PromptKey& k : promptKeys()) {
        const Value* text = value::find(*prompts, k.key);
        if (text && text->is_string() && !text->get<std::string>().empty()) {
            taken[QString::fromLatin1(k.key)] = QString::fromStdString(text->get<std::string>());
        }
    }
    if (taken.empty()) {
        throw Exception("Prompt response did not include any prompt values");
    }
    _remotePrompts = std::move(taken);
    const Value* version = value::find(*decoded, "version");
    // The version is optional and may be any JSON type: the number 7 becomes "7". When it is
    // missing, null or empty the prompts still count, and the label is plain "Firestore".
    if (version && !version->is_null() && !textForm(*version).isEmpty()) {
        _remoteVersion = textForm(*version);
    }
}

void RemoteConfigService::_logLlmPromptSourceSummary() const
{
    QStringList remote;
    QStringList local;
    for (const PromptKey& k : promptKeys()) {
        (_remotePrompts.contains(QString::fromLatin1(k.key)) ? remote : local).push_back(QString::fromLatin1(k.key));
    }
    if (local.isEmpty()) {
        _log.info(QStringLiteral("LLM prompt source: Firebase HTTPS prompt endpoint for all prompt files (")
            + remote.join(QStringLiteral(", ")) + QStringLiteral(")."));
    } else if (!remote.isEmpty()) {
        _log.info(QStringLiteral("LLM prompt source: Firebase HTTPS prompt endpoint for ")
            + remote.join(QStringLiteral(", ")) + QStringLiteral("; local asset fallback for ")
            + local.join(QStringLiteral(", ")) + QStringLiteral("."));
    } else {
        _log.info(QStringLiteral("LLM prompt source: local asset files because Firebase prompts are unavailable. "
                                 "Remote Config: ")
            + _remoteConfigStatus.value_or(QStringLiteral("not checked")) + QStringLiteral("; HTTPS endpoint: ")
            + _endpointError.value_or(QStringLiteral("not checked")));
    }
}

} // namespace lumro
