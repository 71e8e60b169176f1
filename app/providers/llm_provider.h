// The language-model classifier of the pipeline engine. For every final utterance it asks
// the model, through the backend's proxy function, whether the location changed, whether
// the mood changed and whether the user commanded a scene change, and emits what applies.
// It also answers the engine's wrong-scene evaluation and its questions on recent guesses.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/models/llm_training_data.h"
#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/scene.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/broadcast.h"
#include "app/platform/http_client.h"
#include "app/platform/single_subscription_stream.h"
#include "app/providers/llm_answer_reader.h"
#include "app/providers/llm_request_builder.h"
#include "common/value.h"

namespace lumro {

class BackendFunctions;
class CloudAuth;
class RemoteConfigService;

struct MoodChange {
    GameMood mood; // never InitiativeCheck (sent as Fighting) nor Unknown
    QString utterance;
    std::optional<LlmTrainingData> trainingData;
};

struct LocationChange {
    GameLocation location;
    QString utterance;
    std::optional<LlmTrainingData> trainingData;
};

struct SceneChange {
    Scene scene;
    std::optional<QString> reason;
};

// A guess the scene refused although both of the model's guesses agreed on something else.
struct WrongSceneIndicatorEvent {
    QString prompt; // the queued utterances as sent
    QString generalGuess;
};

class LLMProvider {
public:
    struct Options {
        BackendFunctions* functions = nullptr; // default: BackendFunctions::instance()
        CloudAuth* auth = nullptr;             // default: cloud::auth(), looked up per request
        RemoteConfigService* config = nullptr; // default: RemoteConfigService::instance()
        Clock* clock = nullptr;                // default: Clock::system()
        Millis requestTimeout{30000};          // per proxy call; fails that request alone
    };

    LLMProvider();
    explicit LLMProvider(Options options);
    ~LLMProvider();
    LLMProvider(const LLMProvider&) = delete;
    LLMProvider& operator=(const LLMProvider&) = delete;

    static constexpr std::size_t kPromptQueueLimit = 5;
    static constexpr std::size_t kHistoryLimit = 11;
    static constexpr Millis kRecentWindow{60000};
    static constexpr Millis kMoodRequestDelay{50};

    // Classifies one final utterance against the current context. Never fails because of a
    // request: each request's failure is printed by its runner.
    Task<> update(QString utterance, GameLocation location, GameMood mood, Scene scene, std::vector<Scene> activeScenes);

    // Asks which active scene fits better. Network failures and undecodable answers reach
    // the caller; refused answers give none.
    Task<std::optional<WrongSceneSuggestion>> evaluateWrongScene(std::vector<Scene> activeScenes, Scene currentScene,
        std::vector<WrongSceneIndicatorRecord> indicators, std::vector<TranscriptionRecord> transcriptions);

    void clearPromptQueue();
    [[nodiscard]] std::optional<QStringList> promptQueueSnapshot() const;
    [[nodiscard]] QStringList promptsFromPastMinute() const;
    [[nodiscard]] QStringList transcriptHistory() const;
    [[nodiscard]] bool hasRecentMoodGuess() const;
    [[nodiscard]] bool hasRecentLocationGuess() const;

    SingleSubscriptionStream<LocationChange>& onLocationChange() { return _locationChanges; }
    SingleSubscriptionStream<MoodChange>& onMoodChange() { return _moodChanges; }
    SingleSubscriptionStream<SceneChange>& onSceneChange() { return _sceneChanges; }
    Broadcast<WrongSceneIndicatorEvent>& onWrongSceneIndicator() { return _wrongSceneIndicators; }
    Broadcast<LlmTrainingData>& onLlmTrainingData() { return _trainingData; }

    [[nodiscard]] QString moodPrompt() const;
    [[nodiscard]] QString locationPrompt() const;
    [[nodiscard]] QString scenePrompt() const;
    [[nodiscard]] QString wrongSceneEvaluationPrompt() const;

    // Closes the mood, location, training, scene and wrong-scene streams.
    void dispose();

    // Apply a change (console lines, then the stream). Used by the answer handlers and by
    // the initiative shortcut.
    void moodChanged(const QString& moodName, const QString& utterance, const QString& reason,
        std::optional<LlmTrainingData> trainingData = std::nullopt);
    void locationChanged(const QString& locationName, const QString& utterance, const QString& reason,
        std::optional<LlmTrainingData> trainingData = std::nullopt);
    void sceneChanged(const Scene& scene, const QString& reason);
    void moodUnchanged(const QString& reason);
    void locationUnchanged(const QString& reason);
    void sceneUnchanged(const QString& reason);

    using RequestContext = LlmRequestContext;
    using Kind = LlmRequestKind;
    // Reads one proxy answer for a request of kind and applies it; throws on a refused or
    // malformed answer.
    void handleAnswer(Kind kind, const QByteArray& answerText, const RequestContext& context);

private:
    Task<> runKind(Kind kind, RequestContext context);
    Task<> requestOnce(Kind kind, RequestContext context);
    Task<> runRequestSafely(Task<> request, QString label);
    Task<HttpResponse> postToProxy(Value body);
    [[nodiscard]] BackendFunctions& functions() const;
    [[nodiscard]] QString proxyAddress() const;
    void handleChangedGuess(Kind kind, const Value& args, const RequestContext& context);
    void handleSceneChanged(const Value& args, const RequestContext& context);
    [[nodiscard]] LlmTrainingData trainingRecord(Kind kind, const RequestContext& context, const Value& args,
        const std::optional<QString>& generalGuess, const std::optional<QString>& sceneGuess, const QString& chosen,
        const QString& reason, bool imperative) const;
    void addToQueue(const QString& utterance);
    [[nodiscard]] QString promptText() const;

    Options _options;
    Clock& _clock;
    AliveToken _alive;

    std::deque<QString> _promptQueue;
    std::deque<std::pair<QString, Millis>> _timedPrompts; // (utterance, monotonic time added)
    std::deque<QString> _history;
    std::vector<std::shared_ptr<Completer<void>>> _runningUpdates;
    std::optional<Millis> _lastMoodGuess;
    std::optional<Millis> _lastLocationGuess;

    LlmRequestBuilder _requests;

    SingleSubscriptionStream<LocationChange> _locationChanges;
    SingleSubscriptionStream<MoodChange> _moodChanges;
    SingleSubscriptionStream<SceneChange> _sceneChanges;
    Broadcast<WrongSceneIndicatorEvent> _wrongSceneIndicators;
    Broadcast<LlmTrainingData> _trainingData;
};

} // namespace lumro
