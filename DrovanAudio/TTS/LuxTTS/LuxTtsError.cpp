/*
 * Builds the errors that LuxTTS code reports. Each factory composes a readable message around its
 * arguments, and the shared constructor hands that message to the platform error base together
 * with the domain and a numeric code. Most factories then store the raw arguments in fields as
 * well, so the details exist apart from the message text.
 */
#include "TTS/LuxTTS/LuxTtsError.h"

#include <utility>

namespace drovan {
namespace {

constexpr const char* kDomain = "DrovanAudio.LuxTtsError";

}  // namespace

// The enumerator's number becomes the platform error code, so reordering Kind changes the codes
// that are reported.
LuxTtsError::LuxTtsError(Kind kind, std::string description)
    : platform::Error(kDomain, static_cast<long>(kind), std::move(description)), kind_(kind) {}

LuxTtsError LuxTtsError::downloadFailed(const std::string& message) {
  LuxTtsError error(Kind::downloadFailed, "LuxTTS model download failed: " + message);
  error.value_ = message;
  return error;
}

LuxTtsError LuxTtsError::modelFileNotFound(const std::string& pathOrName) {
  LuxTtsError error(Kind::modelFileNotFound, "LuxTTS model file not found: " + pathOrName);
  error.value_ = pathOrName;
  return error;
}

LuxTtsError LuxTtsError::corruptedModel(const std::string& name, const std::string& underlying) {
  LuxTtsError error(Kind::corruptedModel,
                    "LuxTTS model " + name + " failed to load: " + underlying);
  // Keeps the model name and the cause separately, while the message merges them.
  error.value_ = name;
  error.underlying_ = underlying;
  return error;
}

LuxTtsError LuxTtsError::tokenizerFailed(const std::string& message) {
  LuxTtsError error(Kind::tokenizerFailed, "LuxTTS tokenizer failure: " + message);
  error.value_ = message;
  return error;
}

LuxTtsError LuxTtsError::invalidPromptAudio(const std::string& message) {
  LuxTtsError error(Kind::invalidPromptAudio, "LuxTTS prompt audio invalid: " + message);
  error.value_ = message;
  return error;
}

LuxTtsError LuxTtsError::inputTooLong(const std::string& message) {
  LuxTtsError error(Kind::inputTooLong,
                    "LuxTTS input exceeds the fixed CoreML shape bucket: " + message);
  error.value_ = message;
  return error;
}

// The lengths are not compared here; the caller has already found fewer frames than tokens. With
// 40 and 60 the message says "features length 40 < token count 60".
LuxTtsError LuxTtsError::degenerateDuration(long long featuresLength, long long tokensCount) {
  LuxTtsError error(Kind::degenerateDuration,
                    "LuxTTS duration estimate is degenerate: features length " +
                        std::to_string(featuresLength) + " < " + "token count " +
                        std::to_string(tokensCount) +
                        " yields < 1 frame per token, which would collapse " +
                        "every frame onto the pad slot (prompt too short or too many tokens)");
  error.featuresLength_ = featuresLength;
  error.tokensCount_ = tokensCount;
  return error;
}

LuxTtsError LuxTtsError::inferenceFailed(const std::string& stage, const std::string& underlying) {
  LuxTtsError error(Kind::inferenceFailed,
                    "LuxTTS inference failed at " + stage + ": " + underlying);
  // Here value_ holds the stage that failed, and the cause goes to underlying_.
  error.value_ = stage;
  error.underlying_ = underlying;
  return error;
}

LuxTtsError LuxTtsError::notInitialized() {
  // The braced return constructs the result in place and needs a constructor that is not explicit.
  // No detail fields are set.
  return {Kind::notInitialized, "LuxTTS is not initialized. Call initialize() first."};
}

}  // namespace drovan
