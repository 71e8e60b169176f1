// The four system instructions of the language-model classifier and the fixed speech
// settings. Each prompt has a local text among the assets; initialize() asks the backend's
// prompt function for newer texts, and every non-empty remote text replaces the local one.
#pragma once

#include <array>
#include <map>
#include <optional>

#include <QString>

#include "app/platform/assets.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"

namespace lumro {

class BackendFunctions;

class RemoteConfigService {
public:
    struct PromptKey {
        const char* key;
        const char* assetKey;
    };
    // In the order they are read, validated and listed.
    static const std::array<PromptKey, 4>& promptKeys();

    // functions is looked up at each initialize() when not given.
    explicit RemoteConfigService(AssetTextReader readAsset = loadAssetText, BackendFunctions* functions = nullptr,
        Clock& clock = Clock::system());

    // The process-wide instance.
    static RemoteConfigService& instance();
    // Replaces the process-wide instance (tests). The caller keeps ownership.
    static void setInstance(RemoteConfigService* service);

    // Reloads the local texts and the remote prompts; never fails for the network or the assets.
    Task<> initialize();

    [[nodiscard]] QString locationPrompt() const { return prompt(0); }
    [[nodiscard]] QString moodPrompt() const { return prompt(1); }
    [[nodiscard]] QString scenePrompt() const { return prompt(2); }
    [[nodiscard]] QString wrongSceneEvaluationPrompt() const { return prompt(3); }

    // "Local", "Firestore[-<version>]" or "Mixed (Firestore[-<version>] + Local)".
    [[nodiscard]] QString llmPromptVersionLabel() const;
    [[nodiscard]] std::optional<QString> remoteVersion() const { return _remoteVersion; }

    [[nodiscard]] static QString asrWhisperModel() { return QStringLiteral("small"); }
    [[nodiscard]] static double asrMaxSegmentDurationSeconds() { return 10.0; }

    static constexpr Millis kPromptFetchTimeout{10000};

private:
    [[nodiscard]] QString prompt(std::size_t index) const;
    void _loadLocalPromptAssets();
    Task<> _loadFirebasePromptsFromHttps();
    void _logLlmPromptSourceSummary() const;
    [[nodiscard]] QString firestorePromptLabel() const;

    Logger _log{QStringLiteral("RemoteConfigService")};
    AssetTextReader _readAsset;
    BackendFunctions* _functions;
    Clock& _clock;
    std::array<QString, 4> _localPrompts;
    std::map<QString, QString> _remotePrompts;
    std::optional<QString> _remoteVersion;
    std::optional<QString> _remoteConfigStatus;
    std::optional<QString> _endpointError;
};

} // namespace lumro
