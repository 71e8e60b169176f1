// "/get_llm_prompts" and "/proxy_gemini": the classifier's prompts and its language model.
// The prompts are served to anyone; the proxy refuses callers without a valid ID token.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "backend/function_registry.h"
#include "backend/language_model_proxy.h"

namespace lumro::backend {

class DocumentStore;

// The prompt keys, in the order they are listed.
inline constexpr std::array<const char*, 4> kLlmPromptKeys{"location_prompt", "mood_prompt", "scene_prompt",
    "wrong_scene_evaluation_prompt"};

// {"prompts": {key: text, ...}, "version"?}: the stored texts over the built-in defaults.
[[nodiscard]] Value currentLlmPrompts(DocumentStore& documents);

// Stores the texts of prompts (an object by key; keys left out keep their stored text) and
// the version (none: the version is removed). Throws std::invalid_argument on an unknown key
// or a text that is not a string.
void storeLlmPrompts(DocumentStore& documents, const Value& prompts, const std::optional<std::string>& version);

// Reads "<key>.txt" of each prompt key that has a file in folder.
[[nodiscard]] Value readLlmPromptFolder(const QString& folder);

void registerLanguageModelFunctions(FunctionRegistry& registry, std::shared_ptr<LanguageModelProxy> proxy);

} // namespace lumro::backend
