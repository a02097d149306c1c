/*
 * Builds the offline diarizer's errors. Each factory passes a case, the bare payload and a
 * readable text with a fixed prefix to the private constructor, which gives the text to
 * platform::Error and keeps the other two, so callers can branch on the case without parsing the
 * text.
 */
#include "Diarizer/Offline/OfflineDiarizationError.h"

#include <utility>

namespace drovan {

// The base receives the same empty string and 0 for all cases, so these cannot tell one case from
// another; errorCase() does.
OfflineDiarizationError::OfflineDiarizationError(Case c, std::string payload,
                                                 std::string description)
    : platform::Error("", 0, std::move(description)), case_(c), payload_(std::move(payload)) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(const std::string& what) {
  return {Case::modelNotLoaded, what, "Model not loaded: " + what};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(const std::string& message) {
  return {Case::invalidConfiguration, message, "Invalid configuration: " + message};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(const std::string& message) {
  return {Case::invalidBatchSize, message, "Invalid batch size: " + message};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(const std::string& message) {
  return {Case::processingFailed, message, "Processing failed: " + message};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(const std::string& message) {
  return {Case::exportFailed, message, "Failed to export data: " + message};
}
OfflineDiarizationError OfflineDiarizationError::invalidSpan(const std::string& message) {
  return {Case::invalidSpan, message, "Invalid span: " + message};
}
// The one case without a detail: its payload is empty and its text is fixed.
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
  return {Case::noSpeechDetected, "", "No speech detected in audio"};
}

}  // namespace drovan
