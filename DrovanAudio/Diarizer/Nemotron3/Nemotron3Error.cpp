/*
 * Builds the diarizer's errors: each factory joins a fixed prefix to the caller's message, and the
 * constructor passes that text to platform::Error while keeping the bare message apart.
 */
#include "Diarizer/Nemotron3/Nemotron3Error.h"

#include <utility>

namespace drovan {

// The enum value doubles as the error code, so reordering Case changes the codes.
Nemotron3Error::Nemotron3Error(Case c, std::string message, std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)),
      case_(c),
      message_(std::move(message)) {}

Nemotron3Error Nemotron3Error::modelLoadFailed(const std::string& message) {
  return {Case::modelLoadFailed, message,
          "Failed to load Nemotron 3 diarization model: " + message};
}
Nemotron3Error Nemotron3Error::inferenceFailed(const std::string& message) {
  return {Case::inferenceFailed, message, "Nemotron 3 diarization inference failed: " + message};
}
Nemotron3Error Nemotron3Error::invalidState(const std::string& message) {
  return {Case::invalidState, message, "Invalid Nemotron 3 diarization state: " + message};
}

}  // namespace drovan
