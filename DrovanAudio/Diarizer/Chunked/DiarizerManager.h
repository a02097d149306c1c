#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Chunked/AudioValidation.h"
#include "Diarizer/Chunked/DiarizerConfig.h"
#include "Diarizer/Chunked/DiarizerModels.h"
#include "Diarizer/Chunked/EmbeddingExtractor.h"
#include "Diarizer/Chunked/SegmentationProcessor.h"
#include "Diarizer/Results/DiarizationResult.h"
#include "Diarizer/Speakers/SpeakerManager.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ANEMemoryOptimizer.h"

namespace drovan {

// Chunked speaker diarization of 16 kHz audio: the recording is cut into chunks (10 s by
// default), each chunk's up to three local speakers are found by the segmentation model,
// embedded by the embedding model and assigned online to the speaker database, which outlives
// a run: a second run matches against the speakers of the first and continues their ids.
//
// Usage:
//   DiarizerManager diarizer;
//   diarizer.initialize(DiarizerModels::downloadIfNeeded());
//   auto result = diarizer.performCompleteDiarization(samples);
//
// Synchronous on the caller's thread, predictions included; not locked: one caller at a time.
// Errors: DiarizerError (not initialized, unsupported audio or settings, malformed model
// outputs); the models' errors pass through. A failed run returns nothing, but speakers it
// created stay in the database.
class DiarizerManager {
 public:
  // Segmentation frames are this many seconds apart (270 samples at 16 kHz).
  static constexpr double frameSeconds = 0.016875;
  // Samples the segmentation model sees per chunk.
  static constexpr std::int64_t segmentationWindow = 160000;
  static constexpr int sampleRate = 16000;

  explicit DiarizerManager(const DiarizerConfig& config = DiarizerConfig::defaultConfig());

  const DiarizerConfig config;
  const SegmentationProcessor segmentationProcessor;
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor;
  SpeakerManager speakerManager;

  bool isAvailable() const noexcept { return models_.has_value(); }
  std::shared_ptr<coreml::MLModel> segmentationModel() const;

  void initialize(const DiarizerModels& models);
  // Seeds the database in skip mode, keeping permanent speakers.
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers);
  bool validateEmbedding(std::span<const float> embedding) const;
  AudioValidationResult validateAudio(std::span<const float> samples) const;
  // One embedding for the whole audio (not normalised); the database is not touched.
  std::vector<float> extractSpeakerEmbedding(std::span<const float> audio) const;
  // `sampleRate` must be 16 000: the models' frames are fixed at 16 kHz, so any other rate
  // is refused with processingFailed. `atTime` is added to every time in the result; the
  // handler receives the fraction done after each chunk and 1.0 at the end.
  DiarizationResult performCompleteDiarization(
      std::span<const float> samples, int sampleRate = 16000, double atTime = 0,
      const std::function<void(double)>& progressHandler = {});
  void cleanup();

 private:
  struct ChunkOutput {
    std::vector<TimedSpeakerSegment> segments;
    std::vector<ChunkEmbedding> chunkEmbeddings;
    double segmentationSeconds = 0;
    double embeddingSeconds = 0;
    double clusteringSeconds = 0;
  };
  ChunkOutput processChunk(std::span<const float> chunk, double chunkOffset, int chunkIndex,
                           const coreml::MLModel& segmentationModel, std::int64_t chunkSize,
                           std::vector<float>& buffer);

  AppLogger logger;
  std::optional<DiarizerModels> models_;
  AudioValidation audioValidation;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
};

}  // namespace drovan
