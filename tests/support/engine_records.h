// What the pipeline engine's tests read back and feed in: classifier records, the stored
// training documents and the journal, each as one short line that a failure shows whole.
#pragma once

#include <string>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "app/models/context_change_event.h"
#include "app/models/llm_training_data.h"
#include "common/value.h"
#include "app/platform/cloud.h"

namespace lumro::test {

// The classifier's pending record of a guess ("mood" or "location").
inline LlmTrainingData guessRecord(const char* type, const char* general, bool imperative = false)
{
    LlmTrainingData r;
    r.prompt = QStringLiteral("the table talks");
    r.generalGuess = QString::fromLatin1(general);
    r.sceneGuess = QString::fromLatin1(general);
    r.reason = QStringLiteral("because ") + QString::fromLatin1(general);
    r.imperative = imperative;
    r.promptVersion = QString::fromLatin1(type) + QStringLiteral("_prompt");
    r.guessType = QString::fromLatin1(type);
    return r;
}

// A model answer that calls one function with args.
inline QByteArray functionCallAnswer(const std::string& name, const Value& args)
{
    Value answer = {{"candidates",
        Value::array({{{"content",
            {{"role", "model"}, {"parts", Value::array({{{"functionCall", {{"name", name}, {"args", args}}}}})}}}}})}};
    return QByteArray::fromStdString(answer.dump());
}

// The documents of a user's training collection (LlmTrainingDataService::collectionPath) as
// "guess->truth:outcome/promptVersion" ("-" for a missing guess or truth), sorted: saves
// complete in no fixed order.
inline QStringList trainingRecordLines(const QuerySnapshot& docs)
{
    QStringList out;
    for (const auto& d : docs.docs) {
        const Value& v = d.data;
        out << QString::fromStdString(v.value("generalGuess", std::string("-"))) + QStringLiteral("->")
                + QString::fromStdString(v.value("groundTruth", std::string("-"))) + u':'
                + QString::fromStdString(v.value("outcome", std::string())) + u'/'
                + QString::fromStdString(v.value("promptVersion", std::string()));
    }
    out.sort();
    return out;
}

// Journal events as "entity.lifecycle.source=value", in journal order.
inline QStringList journalLines(const std::vector<ContextChangeEvent>& events)
{
    QStringList out;
    for (const auto& e : events) {
        out << contextEntityTypeName(e.entityType) + u'.' + contextChangeLifecycleName(e.lifecycle) + u'.'
                + contextChangeSourceName(e.source) + u'=' + e.value;
    }
    return out;
}

} // namespace lumro::test
