/*
 * Builds the recognition errors. Each factory picks a case and supplies two texts: the payload
 * that message() returns and the full sentence given to platform::Error as the description. Cases
 * without a payload store an empty message.
 */
#include "Shared/ASR/ASRError.h"

#include <utility>

namespace drovan {

// The numeric code is the position of the case in the enum, so processingFailed is 0 and
// modelCompilationFailed is 8. Inserting or reordering cases changes the codes callers see.
ASRError::ASRError(Case c, std::string message, std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)),
      case_(c),
      message_(std::move(message)) {}

ASRError ASRError::processingFailed(const std::string& message) {
  return ASRError(Case::processingFailed, message, "ASR processing failed: " + message);
}
// The message serves as the whole description, without a prefix, so it has to read as a full
// sentence.
ASRError ASRError::unsupportedPlatform(const std::string& message) {
  return ASRError(Case::unsupportedPlatform, message, message);
}
ASRError ASRError::streamingConversionFailed(const std::string& underlyingDescription) {
  return ASRError(Case::streamingConversionFailed, underlyingDescription,
                  "Streaming audio conversion failed: " + underlyingDescription);
}
// The path appears only in the description; message() returns just the underlying cause.
ASRError ASRError::fileAccessFailed(const std::filesystem::path& url,
                                    const std::string& underlyingDescription) {
  return ASRError(Case::fileAccessFailed, underlyingDescription,
                  "Failed to access audio file at " + url.string() + ": " + underlyingDescription);
}
ASRError ASRError::encoderInstantiationFailed(const std::string& message) {
  return ASRError(Case::encoderInstantiationFailed, message,
                  "Encoder ANE program failed to instantiate: " + message);
}
ASRError ASRError::notInitialized() {
  return ASRError(Case::notInitialized, "", "AsrManager not initialized. Call initialize() first.");
}
// Goes through the overload below, so message() holds the default requirement here too.
ASRError ASRError::invalidAudioData() {
  return invalidAudioData("Must be at least 300ms of 16kHz audio.");
}
ASRError ASRError::invalidAudioData(const std::string& requirement) {
  return ASRError(Case::invalidAudioData, requirement,
                  "Invalid audio data provided. " + requirement);
}
ASRError ASRError::modelLoadFailed() {
  return ASRError(Case::modelLoadFailed, "", "Failed to load Parakeet CoreML models.");
}
ASRError ASRError::modelCompilationFailed() {
  return ASRError(Case::modelCompilationFailed, "",
                  "CoreML model compilation failed after recovery attempts.");
}

}  // namespace drovan
