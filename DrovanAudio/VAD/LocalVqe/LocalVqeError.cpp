/*
 * Builds the enhancer's errors, each factory pairing a case with its message text.
 */
#include "VAD/LocalVqe/LocalVqeError.h"

namespace drovan {

// The case is stored for callers and also passed to the base as the numeric code.
LocalVqeError::LocalVqeError(Case c, std::string description)
    : platform::Error("DrovanAudio.LocalVqeError", static_cast<long>(c), std::move(description)),
      case_(c) {}

LocalVqeError LocalVqeError::modelLoadingFailed(const std::string& message) {
  return LocalVqeError(Case::modelLoadingFailed, "Failed to load LocalVQE model: " + message);
}

// Counts of 16000 and 15999 give "LocalVQE mic (16000) and reference (15999) sample counts
// differ".
LocalVqeError LocalVqeError::lengthMismatch(std::int64_t mic, std::int64_t reference) {
  return LocalVqeError(Case::lengthMismatch, "LocalVQE mic (" + std::to_string(mic) +
                                                 ") and reference (" + std::to_string(reference) +
                                                 ") sample counts differ");
}

LocalVqeError LocalVqeError::modelProcessingFailed(const std::string& message) {
  return LocalVqeError(Case::modelProcessingFailed, "LocalVQE processing failed: " + message);
}

LocalVqeError LocalVqeError::notInitialized() {
  return LocalVqeError(Case::notInitialized, "LocalVQE not initialized");
}

}  // namespace drovan
