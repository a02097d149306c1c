/*
 * Holds the chunking stream's options and its configuration error, whose instances are equal when
 * their cases are.
 */
#pragma once

#include "platform/Error.h"

namespace drovan {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

// Invalid AudioStream configurations.
class AudioStreamError : public platform::Error {
 public:
  // A case's position becomes the numeric code given to platform::Error, so reordering changes it.
  enum class Code { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
  explicit AudioStreamError(Code code);
  Code errorCase() const { return errorCode_; }
  bool operator==(const AudioStreamError& other) const { return errorCode_ == other.errorCode_; }

 private:
  Code errorCode_;
};

}  // namespace drovan
