// The classifier's proxy requests: the message of each kind with its rules, the functions
// the model may call, and the body around them.
#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/scene.h"
#include "common/value.h"

namespace lumro {

enum class LlmRequestKind { location, mood, scene };

// "location", "mood" or "scene".
[[nodiscard]] const char* kindLabel(LlmRequestKind kind);

// The context of one request, as the update saw it.
struct LlmRequestContext {
    QString promptText; // the queued utterances joined by blank lines
    GameLocation location = GameLocation::Unspecified;
    GameMood mood = GameMood::Casual;
    Scene scene;
    std::vector<Scene> activeScenes;
};

// The engine's records handed to the wrong-scene evaluation, oldest first.
struct WrongSceneIndicatorRecord {
    QString moodOrLocation;
    std::optional<QString> prompt;
    QDateTime timestamp;
};
struct TranscriptionRecord {
    QDateTime timestamp;
    QString transcript;
};

// "yyyy-MM-dd HH:mm:ss.zzz" in local time.
[[nodiscard]] QString localTimestampText(const QDateTime& time);

class LlmRequestBuilder {
public:
    LlmRequestBuilder();

    // history: the recent utterances, oldest first.
    [[nodiscard]] static QString moodMessage(const LlmRequestContext& context, const QStringList& history);
    [[nodiscard]] static QString locationMessage(const LlmRequestContext& context);
    [[nodiscard]] static QString sceneMessage(const LlmRequestContext& context);
    [[nodiscard]] static QString wrongSceneMessage(const std::vector<Scene>& activeScenes, const Scene& currentScene,
        const std::vector<WrongSceneIndicatorRecord>& indicators, const std::vector<TranscriptionRecord>& transcriptions);
    [[nodiscard]] Value moodDeclarations(const Scene& scene) const;
    [[nodiscard]] Value locationDeclarations(const Scene& scene) const;
    [[nodiscard]] Value sceneDeclarations(const std::vector<Scene>& activeScenes) const;
    [[nodiscard]] static Value wrongSceneDeclarations();
    [[nodiscard]] static Value requestBody(const QString& prompt, const QString& message, Value declarations);
    [[nodiscard]] static QByteArray encodeBody(const Value& body);

private:
    Value _locationUnchangedDeclaration;
    Value _moodUnchangedDeclaration;
    Value _sceneUnchangedDeclaration;
};

} // namespace lumro
