// A deterministic stand-in for a hosted generate-content model, so that the whole program
// works without one. It reads the user turn and the declared functions of a request with
// forced function calling and answers with one function call in the hosted answer format:
// the "changed" function when the spoken words name one of its allowed values (or a clear
// synonym of one), else the "unchanged" function. It is a keyword matcher, not a model.
#pragma once

#include <string>

#include "common/value.h"

namespace lumro::backend {

struct OfflineAnswer {
    int status = 200;
    Value body; // {"candidates": [...]} or {"error": {"code", "message", "status"}}
};

// Never throws; a request it cannot read gets a 400 answer with an "error" member.
[[nodiscard]] OfflineAnswer answerOffline(const Value& request);

// The words of text lower-cased, separated by single blanks, with a blank at each end
// (" we enter the dark cave "): phrases are then found as " <phrase> ".
[[nodiscard]] std::string normalizedWords(const std::string& text);

} // namespace lumro::backend
