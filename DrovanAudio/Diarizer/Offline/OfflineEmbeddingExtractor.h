#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/PLDATransform.h"
#include "Diarizer/Offline/SegmentationOutput.h"
#include "Shared/Audio/AudioSampleSource.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ANEMemoryOptimizer.h"
#include "coreml/MLModel.h"

namespace drovan {

// A local speaker of one window on its way to becoming a TimedEmbedding (without rho).
struct OfflineEmbeddingPending {
  int chunkIndex = 0;
  int speakerIndex = 0;
  int startFrame = 0;
  int endFrame = 0;
  std::vector<float> frameWeights;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
};

// What the extraction keeps of a segmentation window while its speakers wait in a batch.
struct OfflineChunkBatchInfo {
  int chunkIndex = 0;
  double chunkOffsetSeconds = 0;
  double frameDuration = 0;
  std::vector<std::vector<float>> speakerWeights;
};

// The last mask and embedding computed for one local speaker slot.
struct CachedSpeakerEmbedding {
  std::vector<float> mask;
  std::vector<float> embedding;
};

// The per-run state of the streaming extraction that mask selection reads and updates:
// embeddings waiting for the PLDA transform, the mask cache of the skip strategy, timers and
// counters. `flush` runs the PLDA transform on the pending embeddings.
struct OfflineExtractionRun {
  std::vector<std::vector<float>> pendingEmbeddings;
  std::vector<OfflineEmbeddingPending> pendingRecords;
  std::map<int, CachedSpeakerEmbedding> maskCache;
  std::chrono::steady_clock::duration maskPrepTotal{}, resampleTotal{}, embeddingTotal{};
  int evaluations = 0, validEmbeddings = 0, skipped = 0, fallbackMasks = 0, emptyMasks = 0;
  double activeFrameSum = 0;
  std::size_t pldaBatchSize = 32;
  std::function<void()> flush;
};

// Per output position, the two input positions and their weights.
struct MaskResamplePlan {
  std::vector<int> lower, upper;
  std::vector<float> lowerWeight, upperWeight;
  int maxUpper = 0;
  int outputCount = 0;
};

// The filter-bank and embedding models of whole-recording diarization, with their feature
// names and shapes discovered once: input arrays, batched predictions (one prediction per
// item here), the speech-frame mean correction of the filter-bank features, mask resampling
// and a warm-up. Immutable after construction.
class OfflineEmbeddingExtractor {
 public:
  // Throws OfflineDiarizationError.modelNotLoaded (after an error log) when a model lacks a
  // required feature.
  OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel,
                            std::shared_ptr<coreml::MLModel> embeddingModel,
                            std::optional<PLDATransform> pldaTransform,
                            OfflineDiarizerConfig config);

  void warmUp() const;
  std::shared_ptr<coreml::MLMultiArray> makeAudioArray(const float* samples,
                                                       std::int64_t count) const;
  std::shared_ptr<coreml::MLMultiArray> makeWeightsArray(std::span<const float> weights) const;
  // Throws processingFailed when the results do not match the inputs one to one.
  std::vector<std::shared_ptr<coreml::MLMultiArray>> runFbankBatch(
      const std::vector<std::shared_ptr<coreml::MLMultiArray>>& inputs) const;
  std::shared_ptr<coreml::MLMultiArray> runFbank(
      const std::shared_ptr<coreml::MLMultiArray>& input) const;
  std::vector<std::vector<float>> runEmbeddingBatch(
      const std::vector<std::shared_ptr<coreml::MLMultiArray>>& features,
      const std::shared_ptr<coreml::MLMultiArray>& weights) const;
  std::vector<float> runEmbedding(const std::shared_ptr<coreml::MLMultiArray>& features,
                                  const std::shared_ptr<coreml::MLMultiArray>& weights) const;

  // One embedding per span of seconds [start, end): the mean of the model outputs of its
  // pieces of at most one window, each repeated to fill the window. Throws
  // OfflineDiarizationError.invalidSpan / processingFailed for unusable spans (the first one
  // stops the call), the source's and the models' errors, and cancellation between batches.
  std::vector<std::vector<float>> embedSpans(
      const AudioSampleSource& audioSource,
      const std::vector<std::pair<double, double>>& spans) const;
  // The embedding of the span's first window.
  std::vector<float> embedSpan(const AudioSampleSource& audioSource, double start,
                               double end) const;

  // One embedding per local speaker of a window with enough speech: its mask (overlap frames
  // taken out when configured, the full mask when too little clean speech is left), resampled
  // to the model's frame count, embedded (or reused from the cache under the mask-similarity
  // strategy) and appended to the run's pending lists.
  void selectSpeakerMasks(const OfflineChunkBatchInfo& info,
                          const std::shared_ptr<coreml::MLMultiArray>& features,
                          OfflineExtractionRun& run) const;

  // The streaming extraction: windows cut from the source for each chunk that `nextChunk`
  // yields (nothing ends the stream; its errors end the run), filter banks in batches of
  // modelBatchLimit, mask selection, and PLDA features for every embedding in batches. Needs
  // the PLDA transform. Cancellation is checked per chunk.
  using ChunkStream = std::function<std::optional<SegmentationChunk>()>;
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                const ChunkStream& nextChunk) const;
  // The same over a finished segmentation.
  std::vector<TimedEmbedding> extractEmbeddings(std::vector<float> audio,
                                                const SegmentationOutput& segmentation) const;

  static float cosineSimilarity(std::span<const float> a, std::span<const float> b);
  static MaskResamplePlan makeMaskResamplePlan(int inputCount, int outputCount);
  static std::vector<float> resampleMask(std::span<const float> mask, const MaskResamplePlan& plan);
  static void writeProfilingLine(const std::string& text);

  const std::vector<std::int64_t>& fbankInputShape() const noexcept { return fbankInputShape_; }
  const std::vector<std::int64_t>& weightInputShape() const noexcept { return weightInputShape_; }
  std::int64_t audioSampleCount() const noexcept { return audioSampleCount_; }
  std::int64_t weightFrameCount() const noexcept { return weightFrameCount_; }
  int modelBatchLimit() const noexcept { return modelBatchLimit_; }
  const OfflineDiarizerConfig& config() const noexcept { return config_; }
  const std::optional<PLDATransform>& pldaTransform() const noexcept { return pldaTransform_; }
  const std::shared_ptr<ANEMemoryOptimizer>& memoryOptimizer() const noexcept {
    return memoryOptimizer_;
  }

 private:
  struct Piece {
    std::size_t span;
    std::int64_t first, end;
  };
  std::pair<std::int64_t, std::int64_t> spanSamples(const AudioSampleSource& source, double start,
                                                    double end) const;
  std::vector<std::vector<float>> embedPieces(const AudioSampleSource& source,
                                              const std::vector<Piece>& pieces,
                                              std::size_t spanCount) const;

  std::shared_ptr<coreml::MLModel> fbankModel_;
  std::shared_ptr<coreml::MLModel> embeddingModel_;
  std::optional<PLDATransform> pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_{"OfflineEmbedding"};
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::vector<std::int64_t> fbankInputShape_;
  std::vector<std::int64_t> weightInputShape_;
  std::int64_t audioSampleCount_ = 1;
  std::int64_t weightFrameCount_ = 1;
  int modelBatchLimit_ = 1;
};

}  // namespace drovan
