/*
 * Builds the voice-activity errors: each factory hands its case and a readable description to the
 * private constructor, and only a processing failure also keeps the caller's bare message apart
 * from the prefixed description.
 */
#include "Shared/VoiceActivity/VadError.h"

namespace drovan {

VadError::VadError(Case c, std::string description, std::string message)
    : platform::Error("DrovanAudio.VadError", static_cast<long>(c), std::move(description)),
      case_(c),
      message_(std::move(message)) {}

VadError VadError::modelProcessingFailed(const std::string& message) {
  return VadError(Case::modelProcessingFailed, "Model processing failed: " + message, message);
}

VadError VadError::notInitialized() {
  return VadError(Case::notInitialized, "VAD system not initialized", {});
}

VadError VadError::modelLoadingFailed() {
  return VadError(Case::modelLoadingFailed, "Failed to load VAD model", {});
}

}  // namespace drovan
