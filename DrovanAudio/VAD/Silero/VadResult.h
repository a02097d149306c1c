#pragma once

#include "VAD/Silero/VadState.h"

namespace drovan {

// The detector's answer for one chunk.
struct VadResult {
  float probability;
  bool isVoiceActive;
  // Seconds from the start of the chunk's inference to the end of the model run.
  double processingTime;
  // The state to pass with the next chunk.
  VadState outputState;
};

}  // namespace drovan
