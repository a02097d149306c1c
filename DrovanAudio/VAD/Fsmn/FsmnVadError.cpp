/*
 * Builds the detector's error, putting the shared prefix before the text shown to callers.
 */
#include "Fsmn/FsmnVadError.h"

namespace drovan {

// The base copies `message` before the member moves it; bases are initialized first.
FsmnVadError::FsmnVadError(std::string message)
    : platform::Error("DrovanAudio.FsmnVadError", 0, "ASR processing failed: " + message),
      message_(std::move(message)) {}

FsmnVadError FsmnVadError::processingFailed(const std::string& message) { return FsmnVadError(message); }

}  // namespace drovan
