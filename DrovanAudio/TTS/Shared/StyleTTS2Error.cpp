/*
 * Builds the StyleTTS2 errors in two steps: the private constructor sets the case and its text,
 * then the factory fills the fields that case uses. Fields that a case doesn't use keep their
 * empty or zero defaults, so callers should look at errorCase() before reading them. Unlike the
 * description, these fields give each argument back separately.
 */
#include "TTS/Shared/StyleTTS2Error.h"

#include <utility>

namespace drovan {
namespace {

constexpr const char* kDomain = "DrovanAudio.StyleTTS2Error";

}  // namespace

// The case's position in Kind becomes the error code, from 0 for modelFileNotFound to 9 for
// notInitialized, so the order of the cases is part of what callers see.
StyleTTS2Error::StyleTTS2Error(Kind kind, std::string description)
    : platform::Error(kDomain, static_cast<long>(kind), std::move(description)), kind_(kind) {}

StyleTTS2Error StyleTTS2Error::modelFileNotFound(const std::string& name) {
  StyleTTS2Error error(Kind::modelFileNotFound, "StyleTTS2 model file not found: " + name);
  error.value_ = name;
  return error;
}

// The file name and the cause are stored apart, in value() and detail(), though the description
// runs them together.
StyleTTS2Error StyleTTS2Error::corruptedModel(const std::string& name,
                                              const std::string& underlying) {
  StyleTTS2Error error(Kind::corruptedModel,
                       "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")");
  error.value_ = name;
  error.detail_ = underlying;
  return error;
}

StyleTTS2Error StyleTTS2Error::downloadFailed(const std::string& message) {
  StyleTTS2Error error(Kind::downloadFailed, "StyleTTS2 download failed: " + message);
  error.value_ = message;
  return error;
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(const std::string& message) {
  StyleTTS2Error error(Kind::unsupportedReferenceAudio,
                       "StyleTTS2 reference audio could not be loaded: " + message);
  error.value_ = message;
  return error;
}

// The numbers stay numbers: for 600 tokens and a limit of 512, tokenCount() is 600 and maxLength()
// is 512, while value() stays empty. The limit is the caller's; it is not compared with the count
// here.
StyleTTS2Error StyleTTS2Error::textTooLong(long long tokenCount, long long maxLength) {
  StyleTTS2Error error(Kind::textTooLong, "Text produced " + std::to_string(tokenCount) +
                                              " tokens; StyleTTS2 max bucket holds " +
                                              std::to_string(maxLength) + ".");
  error.tokenCount_ = tokenCount;
  error.maxLength_ = maxLength;
  return error;
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(const std::string& message) {
  StyleTTS2Error error(Kind::phonemizationFailed, "StyleTTS2 phonemization failed: " + message);
  error.value_ = message;
  return error;
}

// value() is the stage here, not a message as in phonemizationFailed; the message of the
// underlying failure is in detail().
StyleTTS2Error StyleTTS2Error::inferenceFailed(const std::string& stage,
                                               const std::string& underlying) {
  StyleTTS2Error error(Kind::inferenceFailed,
                       "StyleTTS2 " + stage + " inference failed: " + underlying);
  error.value_ = stage;
  error.detail_ = underlying;
  return error;
}

// The one factory here that fills three texts: the stage in value(), the expected shape in
// detail() and the actual one in got().
StyleTTS2Error StyleTTS2Error::invalidTensorShape(const std::string& stage,
                                                  const std::string& expected,
                                                  const std::string& got) {
  StyleTTS2Error error(
      Kind::invalidTensorShape,
      "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got);
  error.value_ = stage;
  error.detail_ = expected;
  error.got_ = got;
  return error;
}

StyleTTS2Error StyleTTS2Error::notInitialized() {
  return {Kind::notInitialized,
          "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

}  // namespace drovan
