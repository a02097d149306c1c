#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ASR/LFM3/LFM3AudioLogMel.h"

namespace drovan {

// The incremental front end of one live session: pieces of any size in, complete frames
// out. Over any split of a recording ended by a final push, the frames equal the offline
// features of the whole recording. After the final push nothing more comes out.
struct LFM3AudioMelStream {
  LFM3AudioLogMel mel;
  // Received samples not yet consumed; they start at sample emittedFrames x 160.
  std::vector<float> pending;
  std::int64_t totalSamples = 0;
  std::int64_t emittedFrames = 0;
  bool finished = false;

  explicit LFM3AudioMelStream(LFM3AudioLogMel logMel) : mel(std::move(logMel)) {}

  LFM3AudioMelBuffer push(std::span<const float> samples, bool final);
};

}  // namespace drovan
