#pragma once

#include <vector>

#include "Diarizer/Timeline/DiarizerChunkResult.h"
#include "Diarizer/Timeline/DiarizerSegment.h"

namespace drovan {

// What applying one block changed: the segments that became final in this call, every
// tentative segment as it now stands, and the block itself.
struct DiarizerTimelineUpdate {
  std::vector<DiarizerSegment> finalizedSegments;
  std::vector<DiarizerSegment> tentativeSegments;
  DiarizerChunkResult chunkResult;
};

}  // namespace drovan
