#pragma once

#include <memory>
#include <vector>

#include "Diarizer/Offline/SegmentationOutput.h"
#include "Shared/Audio/AudioSampleSource.h"

namespace drovan {

// What the preparation stage hands to clustering: the recording (kept for re-embedding), the
// segmentation of every window, one embedding per active local speaker and the timings.
struct PreparedDiarization {
  std::shared_ptr<const AudioSampleSource> audioSource;
  SegmentationOutput segmentation;
  std::vector<TimedEmbedding> timedEmbeddings;
  double audioLoadingSeconds = 0;
  double segmentationSeconds = 0;
  double embeddingExtractionSeconds = 0;
  double prepareWallSeconds = 0;

  int embeddingCount() const { return static_cast<int>(timedEmbeddings.size()); }
  int segmentationChunkCount() const { return segmentation.numChunks; }
};

}  // namespace drovan
