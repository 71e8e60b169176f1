/*
 * Serves the language model's prompt texts and passes signed-in callers' generation requests to a
 * proxy. Prompts come from two layers: the texts built into the binary, and one stored document
 * whose texts override them key by key. Reading merges the layers on every call, so a stored
 * change shows on the next request. Writing touches only the stored layer, and kLlmPromptKeys
 * bounds which keys either layer may hold.
 */
#include "backend/llm_functions.h"

#include <stdexcept>

#include <QDir>
#include <QFile>

#include "backend/document_store.h"
#include "backend/typed_value.h"

namespace lumro::backend {
namespace {

constexpr const char* kPromptsDocument = "config/llm_prompts";

// The prompt texts built into the backend, the same files the app ships.
const Value& defaultPrompts()
{
    // Built once, on first use. A resource that fails to open still gets an entry, an empty
    // string, so the lookup by key in currentLlmPrompts finds one for each prompt key.
    static const Value defaults = [] {
        Value out = Value::object();
        for (const char* key : kLlmPromptKeys) {
            QFile file(QStringLiteral(":/assets/prompts/%1.txt").arg(QLatin1String(key)));
            out[key] = file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
        }
        return out;
    }();
    return defaults;
}

bool isPromptKey(const std::string& key)
{
    for (const char* k : kLlmPromptKeys) {
        if (key == k) {
            return true;
        }
    }
    return false;
}

// A document that does not exist reads as an empty object, so callers handle it like one without
// fields.
Value storedPrompts(DocumentStore& documents)
{
    const std::optional<Document> doc = documents.get(kPromptsDocument);
    return doc ? fromTypedFields(doc->fields) : Value::object();
}

// Served to anyone: the prompts are not secret, and the app asks before anyone signs in.
QCoro::Task<FunctionResponse> getLlmPrompts(FunctionRequest, FunctionContext& context)
{
    co_return FunctionResponse::ok(currentLlmPrompts(context.documents));
}

// The proxy and request are taken by value so that they live in the coroutine's frame while it is
// suspended.
QCoro::Task<FunctionResponse> proxyLanguageModel(std::shared_ptr<LanguageModelProxy> proxy, FunctionRequest request)
{
    if (!request.caller) {
        co_return FunctionResponse::error(401, "Unauthenticated");
    }
    if (!request.body.is_object()) {
        co_return FunctionResponse::error(400, "The request must be a generate-content object");
    }
    OfflineAnswer answer = co_await proxy->generate(std::move(request.body));
    co_return FunctionResponse{answer.status, std::move(answer.body)};
}

} // namespace

Value currentLlmPrompts(DocumentStore& documents)
{
    const Value stored = storedPrompts(documents);
    // Points into stored, which must outlive it.
    const Value* texts = stored.contains("prompts") && stored["prompts"].is_object() ? &stored["prompts"] : nullptr;
    Value prompts = Value::object();
    for (const char* key : kLlmPromptKeys) {
        // A stored text that is empty or not a string counts as unset, so storing "" for a key
        // brings its built-in text back.
        const bool set =
            texts && texts->contains(key) && (*texts)[key].is_string() && !(*texts)[key].get<std::string>().empty();
        prompts[key] = set ? (*texts)[key] : defaultPrompts()[key];
    }
    Value out = {{"prompts", std::move(prompts)}};
    if (stored.contains("version") && stored["version"].is_string()) {
        out["version"] = stored["version"];
    }
    return out;
}

// Throws on the first bad key or text, before the write at the end, so a refused call stores
// nothing.
void storeLlmPrompts(DocumentStore& documents, const Value& prompts, const std::optional<std::string>& version)
{
    if (!prompts.is_object()) {
        throw std::invalid_argument("prompts must be an object");
    }
    Value stored = storedPrompts(documents);
    // Starts from the stored texts, so keys not given keep theirs: {a: "x", b: "y"} updated with
    // {a: "z"} becomes {a: "z", b: "y"}.
    Value texts = stored.contains("prompts") && stored["prompts"].is_object() ? stored["prompts"] : Value::object();
    for (const auto& [key, text] : prompts.items()) {
        if (!isPromptKey(key)) {
            throw std::invalid_argument("unknown prompt key: " + key);
        }
        if (!text.is_string()) {
            throw std::invalid_argument("the text of " + key + " is not a string");
        }
        texts[key] = text;
    }
    Value fields = {{"prompts", std::move(texts)}};
    if (version) {
        fields["version"] = *version;
    }
    documents.set(kPromptsDocument, toTypedFields(fields));
}

// A file that cannot be opened leaves its key out, so storing the result keeps that key's earlier
// text.
Value readLlmPromptFolder(const QString& folder)
{
    Value prompts = Value::object();
    for (const char* key : kLlmPromptKeys) {
        QFile file(QDir(folder).filePath(QStringLiteral("%1.txt").arg(QLatin1String(key))));
        if (file.open(QIODevice::ReadOnly)) {
            prompts[key] = file.readAll().toStdString();
        }
    }
    return prompts;
}

void registerLanguageModelFunctions(FunctionRegistry& registry, std::shared_ptr<LanguageModelProxy> proxy)
{
    registry.add("GET", "/get_llm_prompts", getLlmPrompts);
    registry.add("POST", "/proxy_gemini",
        [proxy](FunctionRequest request, FunctionContext&) { return proxyLanguageModel(proxy, std::move(request)); });
}

} // namespace lumro::backend
