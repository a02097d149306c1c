/*
 * Builds each Sortformer error in a static factory that pairs a case with two texts: the caller's
 * raw message, kept for message(), and a prefixed sentence passed to the platform error as its
 * description.
 */
#include "Diarizer/Sortformer/SortformerError.h"

#include <utility>

namespace drovan {

// The case's position in the enum becomes the platform error code, from modelLoadFailed = 0 to
// invalidAudioData = 8, so reordering or inserting cases changes the codes callers see.
SortformerError::SortformerError(Case c, std::string message, std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)),
      case_(c),
      message_(std::move(message)) {}

SortformerError SortformerError::modelLoadFailed(const std::string& message) {
  return {Case::modelLoadFailed, message, "Failed to load Sortformer model: " + message};
}
SortformerError SortformerError::preprocessorFailed(const std::string& message) {
  return {Case::preprocessorFailed, message, "Preprocessor failed: " + message};
}
SortformerError SortformerError::inferenceFailed(const std::string& message) {
  return {Case::inferenceFailed, message, "Inference failed: " + message};
}
// With "x" as input, message() returns "x" while the description reads "Invalid state: x".
SortformerError SortformerError::invalidState(const std::string& message) {
  return {Case::invalidState, message, "Invalid state: " + message};
}
SortformerError SortformerError::configurationError(const std::string& message) {
  return {Case::configurationError, message, "Configuration error: " + message};
}
SortformerError SortformerError::insufficientChunkLength(const std::string& message) {
  return {Case::insufficientChunkLength, message, "Insufficient chunk length: " + message};
}
SortformerError SortformerError::insufficientPredsLength(const std::string& message) {
  return {Case::insufficientPredsLength, message, "Insufficient preds length: " + message};
}
// Carries no payload, so message() is empty and the fixed description holds the whole text.
SortformerError SortformerError::notInitialized() {
  return {Case::notInitialized, "",
          "Sortformer diarizer not initialized. Call initialize() first."};
}
SortformerError SortformerError::invalidAudioData() {
  return {Case::invalidAudioData, "", "Invalid audio data provided."};
}

}  // namespace drovan
