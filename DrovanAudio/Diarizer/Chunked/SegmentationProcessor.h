#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ANEMemoryOptimizer.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLModel.h"

namespace drovan {

// Per frame, the activity (0 or 1) of each of the three local speakers; batch × frames.
using SpeakerActivities = std::vector<std::vector<std::array<float, 3>>>;

struct ChunkSegmentation {
  SpeakerActivities segments;
  std::shared_ptr<coreml::MLFeatureProvider> featureProvider;
};

// Runs the powerset segmentation model on one chunk and decodes its seven classes (none, each
// of three speakers alone, each pair) into the activities of three local speakers. Synchronous
// on the caller's thread; one caller at a time.
class SegmentationProcessor {
 public:
  SegmentationProcessor();

  // The model sees the first min(chunkSize, samples) samples, then zeros up to chunkSize.
  // Throws DiarizerError.processingFailed when "segments" is missing, not float32, not of
  // rank 3 [batch, frames, classes], or names a class beyond the seven; the model's errors
  // pass through.
  ChunkSegmentation getSegments(std::span<const float> audioChunk,
                                const coreml::MLModel& segmentationModel,
                                std::int64_t chunkSize) const;

 private:
  AppLogger logger;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
};

}  // namespace drovan
