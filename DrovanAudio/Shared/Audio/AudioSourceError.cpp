/*
 * Builds the audio source error, whose code is always 0, so only the text tells failures apart.
 */
#include "Shared/Audio/AudioSourceError.h"

namespace drovan {

// The base is initialised first, so it reads `message` before the move empties it.
AudioSourceError::AudioSourceError(std::string message)
    : platform::Error("DrovanAudio.AudioSourceError", 0, "Processing failed: " + message),
      message_(std::move(message)) {}

AudioSourceError AudioSourceError::processingFailed(std::string message) {
  return AudioSourceError(std::move(message));
}

}  // namespace drovan
