#include "Shared/Audio/AudioStreamError.h"

namespace drovan {
namespace {

const char* caseName(AudioStreamError::Code code) {
  switch (code) {
    case AudioStreamError::Code::bufferTooSmall:
      return "bufferTooSmall";
    case AudioStreamError::Code::invalidChunkSkip:
      return "invalidChunkSkip";
    case AudioStreamError::Code::invalidChunkDuration:
      return "invalidChunkDuration";
  }
  return "unknown";
}

}  // namespace

// The errors have no text of their own; the case name is what logs show.
AudioStreamError::AudioStreamError(Code code)
    : platform::Error("DrovanAudio.AudioStreamError", static_cast<long>(code),
                      std::string("AudioStreamError.") + caseName(code)),
      errorCode_(code) {}

}  // namespace drovan
