#pragma once

#include <memory>
#include <span>
#include <vector>

#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ANEMemoryOptimizer.h"
#include "coreml/MLModel.h"

namespace drovan {

// Runs the speaker embedding model on one chunk with one frame mask per local speaker and
// returns one 256-value embedding per mask, as the model produced it. Synchronous on the
// caller's thread; one caller at a time.
class EmbeddingExtractor {
 public:
  static constexpr std::size_t embeddingSize = 256;

  explicit EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel);

  // 16 kHz audio (repeated to fill 10 s when shorter), masks of one value per segmentation
  // frame. A mask whose values sum below `minActivityThreshold` gets 256 zeros without a
  // prediction. Throws DiarizerError.processingFailed for empty masks or masks of different
  // lengths, and for an "embedding" output that is not float32 or has rows shorter than 256;
  // the model's errors pass through.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold) const;

  const std::shared_ptr<coreml::MLModel> wespeakerModel;

 private:
  AppLogger logger;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
};

}  // namespace drovan
