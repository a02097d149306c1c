/*
 * Builds the error values of the synthesizer through one factory per case. A factory composes the
 * whole message from its arguments and passes it to the private constructor, which hands the text
 * and numeric code to the platform base and keeps the case and stage itself. Factories only return
 * the error; throwing it is up to the caller. Where a stage or component is given, it goes both
 * into the message and into the separate field, so code can branch on it without parsing text.
 */
#include "TTS/Supertonic3/Supertonic3Error.h"

#include <utility>

#include "TTS/Supertonic3/Supertonic3Constants.h"

namespace drovan {

// The separator goes before every element but the first, so {80} gives "[80]" and an empty shape
// gives "[]".
std::string supertonic3ShapeText(const std::vector<int>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// The enumerator's position becomes the numeric code of the base error, so that code and
// errorCase() always agree.
Supertonic3Error::Supertonic3Error(Kind kind, std::string description, std::string stage)
    : platform::Error("DrovanAudio.Supertonic3Error", static_cast<long>(kind),
                      std::move(description)),
      kind_(kind),
      stage_(std::move(stage)) {}

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& name) {
  return {Kind::modelFileNotFound, "Supertonic3 model file not found: " + name};
}

Supertonic3Error Supertonic3Error::corruptedModel(const std::string& name,
                                                  const std::string& underlying) {
  return {Kind::corruptedModel,
          "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")"};
}

Supertonic3Error Supertonic3Error::downloadFailed(const std::string& message) {
  return {Kind::downloadFailed, "Supertonic3 download failed: " + message};
}

Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& code) {
  // Listed in the order of the constants table, so a language added there shows up in this message
  // without a change here.
  std::string available;
  for (auto language : Supertonic3Constants::availableLanguages) {
    if (!available.empty()) available += ", ";
    available += language;
  }
  return {Kind::unsupportedLanguage,
          "Supertonic3 unsupported language '" + code + "'. Available: " + available};
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path,
                                                        const std::string& underlying) {
  return {Kind::voiceStyleLoadFailed,
          "Supertonic3 voice style load failed at " + path + ": " + underlying};
}

// For component "ttl", expected {1, 50, 256} and got {1, 8, 16}, the text ends in "ttl shape
// mismatch: expected [1, 50, 256], got [1, 8, 16]" and stage() returns "ttl".
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component,
                                                           const std::vector<int>& expected,
                                                           const std::vector<int>& got) {
  return {Kind::voiceStyleShapeMismatch,
          "Supertonic3 voice style " + component + " shape mismatch: expected " +
              supertonic3ShapeText(expected) + ", got " + supertonic3ShapeText(got),
          component};
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& message) {
  return {Kind::unicodeIndexerLoadFailed,
          "Supertonic3 unicode_indexer.json load failed: " + message};
}

// Supertonic3Config::validate() ends up here with a message naming the field, so the text gets the
// file name in front and the field and value behind it.
Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& message) {
  return {Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + message};
}

// Both numbers serve only the message: nothing is compared here, so the caller must have found the
// chunk too long already.
Supertonic3Error Supertonic3Error::textTooLong(long long charCount, long long maxLength) {
  return {Kind::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) +
                                 " chars; max chunk length is " + std::to_string(maxLength) + "."};
}

Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage,
                                                   const std::string& underlying) {
  return {Kind::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying,
          stage};
}

// The shapes arrive as ready text, unlike in voiceStyleShapeMismatch(), so a caller holding a
// vector formats it first, for example with supertonic3ShapeText().
Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage,
                                                      const std::string& expected,
                                                      const std::string& got) {
  return {Kind::invalidTensorShape,
          "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got,
          stage};
}

Supertonic3Error Supertonic3Error::notInitialized() {
  return {Kind::notInitialized,
          "Supertonic3 manager has not been initialized. Call initialize() first."};
}

Supertonic3Error Supertonic3Error::emptyText() {
  return {Kind::emptyText, "Supertonic3 received empty text after normalization."};
}

}  // namespace drovan
