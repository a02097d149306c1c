/*
 * Builds the diarizer's errors through one factory per case. The private constructor hands the
 * domain, the case's number and the user-facing text to platform::Error, and keeps the case and
 * the raw message itself.
 */
#include "Diarizer/Chunked/DiarizerError.h"

#include <utility>

namespace drovan {

// The base takes the description while message_ takes the bare detail, so the two texts can
// differ.
DiarizerError::DiarizerError(Case c, std::string message, std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)),
      case_(c),
      message_(std::move(message)) {}

// For "bad shape", message() returns "bad shape" and the description reads "Processing failed: bad
// shape".
DiarizerError DiarizerError::processingFailed(const std::string& message) {
  return DiarizerError(Case::processingFailed, message, "Processing failed: " + message);
}
// This and the factories below have a fixed description and leave message() empty.
DiarizerError DiarizerError::notInitialized() {
  return DiarizerError(Case::notInitialized, "",
                       "Diarization system not initialized. Call initialize() first.");
}
DiarizerError DiarizerError::modelDownloadFailed() {
  return DiarizerError(Case::modelDownloadFailed, "", "Failed to download required models.");
}
DiarizerError DiarizerError::modelCompilationFailed() {
  return DiarizerError(Case::modelCompilationFailed, "", "Failed to compile CoreML models.");
}
DiarizerError DiarizerError::embeddingExtractionFailed() {
  return DiarizerError(Case::embeddingExtractionFailed, "",
                       "Failed to extract speaker embedding from audio.");
}
DiarizerError DiarizerError::invalidAudioData() {
  return DiarizerError(Case::invalidAudioData, "", "Invalid audio data provided.");
}
DiarizerError DiarizerError::memoryAllocationFailed() {
  return DiarizerError(Case::memoryAllocationFailed, "", "Failed to allocate ANE-aligned memory.");
}
DiarizerError DiarizerError::invalidArrayBounds() {
  return DiarizerError(Case::invalidArrayBounds, "", "Array bounds exceeded for zero-copy view.");
}

}  // namespace drovan
