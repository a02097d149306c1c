/*
 * Composes the exceptions of the Chatterbox code: each static factory writes its description and
 * passes it, with the message, language code or token counts, to the one private constructor. That
 * constructor gives the base error the domain, the kind as a number and the text, and keeps the
 * structured values for callers that need more than a sentence. Kinds that carry a string pass
 * zero counts, and the two counting kinds pass an empty payload.
 */
#include "TTS/Chatterbox/ChatterboxError.h"

#include <cstdio>
#include <utility>

#include "TTS/Chatterbox/ChatterboxConstants.h"

namespace drovan {
namespace {

constexpr const char* kDomain = "DrovanAudio.ChatterboxError";

// Follows the set's sorted order, so the text begins "ar, da, de". The separator goes in only once
// something has been written, which avoids a leading comma.
std::string supportedList() {
  std::string text;
  for (const auto& code : ChatterboxConstants::supportedLanguages()) {
    if (!text.empty()) text += ", ";
    text += code;
  }
  return text;
}

}  // namespace

// The base error's code is the enumerator's position, so inserting or reordering kinds changes the
// codes callers see.
ChatterboxError::ChatterboxError(Kind kind, std::string payload, long long tokens, long long max,
                                 std::string description)
    : platform::Error(kDomain, static_cast<long>(kind), std::move(description)),
      kind_(kind),
      payload_(std::move(payload)),
      tokens_(tokens),
      max_(max) {}

ChatterboxError ChatterboxError::downloadFailed(const std::string& message) {
  return {Kind::downloadFailed, message, 0, 0, "Chatterbox download failed: " + message};
}

ChatterboxError ChatterboxError::modelNotFound(const std::string& message) {
  return {Kind::modelNotFound, message, 0, 0, "Chatterbox model not found: " + message};
}

ChatterboxError ChatterboxError::malformedAsset(const std::string& message) {
  return {Kind::malformedAsset, message, 0, 0, "Chatterbox asset is malformed: " + message};
}

ChatterboxError ChatterboxError::unsupportedLanguage(const std::string& code) {
  return {Kind::unsupportedLanguage, code, 0, 0,
          "Chatterbox language '" + code +
              "' is not supported by the grapheme frontend yet (needs language-specific text "
              "preprocessing). Supported: " +
              supportedList()};
}

ChatterboxError ChatterboxError::textTooLong(long long tokens, long long max) {
  return {Kind::textTooLong,
          {},
          tokens,
          max,
          "Text tokenizes to " + std::to_string(tokens) + " BPE tokens but the usable budget is " +
              std::to_string(max) +
              " (the prefill window minus the voice's conditioning); split the text"};
}

ChatterboxError ChatterboxError::generationTooLong(long long tokens, long long max) {
  char seconds[64];
  // The seconds describe the budget, not the tokens generated: at 25 tokens per second a max of
  // 250 prints "10.0".
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(max) / 25.0);
  return {Kind::generationTooLong,
          {},
          tokens,
          max,
          "Generated " + std::to_string(tokens) + " speech tokens but the usable budget is " +
              std::to_string(max) + " \u2248 " + seconds +
              " s of audio (the flow bucket minus the voice's prompt tokens); split the text "
              "or load ChatterboxNanoOutputCapacity.extended (Nano only)"};
}

ChatterboxError ChatterboxError::processingFailed(const std::string& message) {
  return {Kind::processingFailed, message, 0, 0, "Chatterbox synthesis failed: " + message};
}

}  // namespace drovan
