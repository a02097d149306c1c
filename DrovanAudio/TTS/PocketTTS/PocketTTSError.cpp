/*
 * Builds the PocketTTS errors: each factory pairs its case with the bare message and a sentence
 * around it, and the constructor hands that sentence to the platform error.
 */
#include "TTS/PocketTTS/PocketTTSError.h"

#include <utility>

namespace drovan {

// The case's position in Kind becomes the platform error's number, so reordering the enumerators
// would change it.
PocketTTSError::PocketTTSError(Kind kind, std::string message, std::string description)
    : platform::Error("DrovanAudio.PocketTTSError", static_cast<long>(kind),
                      std::move(description)),
      kind_(kind),
      message_(std::move(message)) {}

PocketTTSError PocketTTSError::downloadFailed(const std::string& message) {
  return {Kind::downloadFailed, message, "Download failed: " + message};
}

PocketTTSError PocketTTSError::corruptedModel(const std::string& message) {
  return {Kind::corruptedModel, message, "Model " + message + " is corrupted"};
}

PocketTTSError PocketTTSError::modelNotFound(const std::string& message) {
  return {Kind::modelNotFound, message, "Model " + message + " not found"};
}

PocketTTSError PocketTTSError::processingFailed(const std::string& message) {
  return {Kind::processingFailed, message, "Processing failed: " + message};
}

}  // namespace drovan
