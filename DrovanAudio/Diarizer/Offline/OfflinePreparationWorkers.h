#pragma once

#include <functional>
#include <vector>

#include "Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/OfflineDiarizerModels.h"
#include "Diarizer/Offline/SegmentationOutput.h"
#include "Shared/Audio/AudioSampleSource.h"
#include "dispatch/AsyncStream.h"

namespace drovan {

// Windows produced so far and the estimated total; called on the segmentation worker's thread.
using OfflineProgressCallback = std::function<void(int produced, int total)>;
using SegmentationChunkStream = dispatch::AsyncStream<SegmentationChunk>;

// What one of the two preparation workers hands back, with its own wall-clock seconds.
struct OfflinePreparationWorkerResult {
  enum class Kind { segmentation, embeddings };
  Kind kind = Kind::segmentation;
  SegmentationOutput segmentation;
  std::vector<TimedEmbedding> embeddings;
  double seconds = 0;
};

// The producer: segments the whole source, reporting progress and yielding every finished
// window into the stream before the next one. Finishes the stream, with its error when it
// fails (and then throws it).
OfflinePreparationWorkerResult runSegmentationWorker(
    const AudioSampleSource& audioSource, const OfflineDiarizerModels& models,
    const OfflineDiarizerConfig& config, const OfflineProgressCallback& progressCallback,
    int totalChunks, const SegmentationChunkStream::Continuation& continuation);

// The consumer: embeds the windows the stream delivers (filter banks, masks, embeddings and
// PLDA features) until the stream ends; the stream's error ends it with that error.
OfflinePreparationWorkerResult runEmbeddingWorker(const OfflineDiarizerModels& models,
                                                  const OfflineDiarizerConfig& config,
                                                  const AudioSampleSource& audioSource,
                                                  const SegmentationChunkStream& stream);

}  // namespace drovan
