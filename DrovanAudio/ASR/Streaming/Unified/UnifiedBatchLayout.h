#pragma once

#include <cstdint>
#include <vector>

#include "ASR/Streaming/Unified/UnifiedConfig.h"

namespace drovan {

// The offline unified recognizer's 15 s windows, derived from its configuration (integer
// arithmetic): a window of whole frames not above 15 s, an overlap of whole frames of at most
// 2 s and at most half a window, and the stride between window starts. At the presets' 16 kHz
// and 1 280-sample frames: 239 360, 32 000 and 207 360 samples.
struct UnifiedBatchLayout {
  UnifiedConfig config;

  std::int64_t windowSamples() const;
  std::int64_t overlapSamples() const;
  std::int64_t strideSamples() const { return windowSamples() - overlapSamples(); }
  // What the encoder is given for every window: 15 s, zero-padded.
  std::int64_t modelInputSamples() const { return 15 * config.sampleRate; }
  // Starts of the windows over `totalSamples`: none for no audio, one window while the audio
  // fits, else every stride for as long as the window before ends before the last sample.
  // Window i covers [start, min(start + windowSamples, totalSamples)).
  std::vector<std::int64_t> windowStarts(std::int64_t totalSamples) const;
};

}  // namespace drovan
