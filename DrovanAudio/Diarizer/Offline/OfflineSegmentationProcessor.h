#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "Diarizer/Clustering/Signposter.h"
#include "Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/SegmentationOutput.h"
#include "Shared/Audio/AudioSampleSource.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ANEMemoryOptimizer.h"
#include "coreml/MLModel.h"

namespace drovan {

// Runs the powerset segmentation model over a whole recording in overlapping windows sent in
// batches, and decodes each frame's most probable class into the activity of three local
// speakers. Finished windows can be handed to a handler while the rest are still running; a
// handler that returns true receives no further windows, but the output stays complete.
// Cancellation is checked before and after every batch. One segmentation at a time per
// processor.
class OfflineSegmentationProcessor {
 public:
  using ChunkHandler = std::function<bool(const SegmentationChunk&)>;

  OfflineSegmentationProcessor();

  // `config` must have passed validate(). Throws OfflineDiarizationError (no samples, a
  // malformed output or one that holds fewer windows than were sent), the source's and the
  // model's errors and the cancellation error.
  SegmentationOutput segment(const AudioSampleSource& audioSource,
                             const coreml::MLModel& segmentationModel,
                             const OfflineDiarizerConfig& config,
                             const ChunkHandler& chunkHandler = {}) const;

  // Classes to the local speakers active in them; class 7 is all three.
  static const std::array<std::vector<int>, 8>& powerset();

 private:
  AppLogger logger_{"OfflineSegmentation"};
  Signposter signposter_ = Signposter::diarization();
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace drovan
