#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Diarizer/Sortformer/SortformerModels.h"
#include "Diarizer/Sortformer/SortformerStateUpdater.h"
#include "Diarizer/Sortformer/SortformerStreamingState.h"
#include "Diarizer/Timeline/Diarizer.h"
#include "Shared/Audio/AudioMel.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// Who speaks when in a live stream, with the streaming Sortformer model (4 speaker slots,
// one output frame per 0.08 s). Audio in pieces of any length becomes log-mel frames
// incrementally; frames are cut into chunks (a core of chunkLen model frames with left and
// right context); each chunk runs through the model with the speaker cache and FIFO, the
// output is folded into the streaming state, and the chunk core's probabilities reach the
// timeline as finalized frames, its right context's as tentative frames. Also diarizes a
// whole recording in one call and enrols known speakers before a stream.
//
// Threading: any thread; one mutex serialises every operation, the model run included (one
// chunk at a time). Lock order: the diarizer, then its timeline, then a speaker. Model
// loading runs outside the lock. Before every model run the calling task is checked for
// cancellation (platform::CancellationError).
//
// Errors: SortformerError::notInitialized from the operations that need the model while
// none is loaded; model, state-update, timeline and cancellation errors are rethrown
// unchanged and what the failing step had gathered is dropped; audio-conversion errors are
// rethrown before anything changes. Audio after finalizeSession() is ignored with a
// warning; a configuration that differs from the model's embedded one is only logged.
class SortformerDiarizer : public Diarizer {
 public:
  // The timeline takes `timelineConfig` with the model's speaker count.
  SortformerDiarizer(const SortformerConfig& config, const DiarizerTimelineConfig& timelineConfig);

  // Loads (compiles) the model at the path and starts a fresh stream.
  void initialize(const std::filesystem::path& mainModelPath,
                  std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
  void initialize(const SortformerModels& models);

  const SortformerConfig& config() const noexcept { return config_; }
  // A copy of the streaming memories.
  SortformerStreamingState state() const;

  // ---- Diarizer ----
  bool isAvailable() const override;
  std::int64_t numFramesProcessed() const override;
  std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
  std::optional<double> modelFrameHz() const override {
    return 1.0 / double(config_.frameDurationSeconds());
  }
  std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
  std::shared_ptr<DiarizerTimeline> timeline() const override;
  void addAudio(std::span<const float> samples,
                std::optional<double> sourceSampleRate = std::nullopt) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(
      std::span<const float> samples,
      std::optional<double> sourceSampleRate = std::nullopt) override;
  std::shared_ptr<DiarizerTimeline> processComplete(
      std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt,
      std::optional<bool> keepingEnrolledSpeakers = std::nullopt, bool finalizeOnCompletion = true,
      const ProgressCallback& progressCallback = {}) override;
  std::shared_ptr<DiarizerTimeline> processComplete(
      const std::filesystem::path& audioFile,
      std::optional<bool> keepingEnrolledSpeakers = std::nullopt, bool finalizeOnCompletion = true,
      const ProgressCallback& progressCallback = {}) override;
  void reset() override;
  void cleanup() override;
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                 std::optional<double> sourceSampleRate,
                                                 const std::optional<std::string>& name,
                                                 bool overwritingAssignedSpeakerName) override;
  std::optional<DiarizerTimelineUpdate> finalizeSession() override;

 private:
  struct MelChunk {
    std::vector<float> features;
    std::int64_t length = 0;       // mel frames
    std::int64_t leftOffset = 0;   // left-context mel frames
    std::int64_t rightOffset = 0;  // right-context mel frames
  };
  struct StepResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;  // of the step's last chunk
    std::int64_t startFrame = 0;
  };

  std::vector<float> resampleIfNeeded(std::span<const float> samples,
                                      std::optional<double> sourceSampleRate) const;
  void checkModelConfig(const SortformerModels& models) const;
  void storeModels(const SortformerModels& models);
  void resetAudioState();
  void resetSession(bool keepingSpeakers);
  void warnDroppedAudio();
  void appendSamples(std::span<const float> samples);
  void computeMelFrames(std::int64_t count);
  void flushAudioInput();
  std::optional<MelChunk> nextChunk(bool isFinal);
  // One model run and state update; returns the core's and right context's probabilities.
  StreamingUpdateResult runChunk(std::span<const float> features, std::int64_t length,
                                 std::int64_t leftOffset, std::int64_t rightOffset);
  std::optional<StepResult> processAvailableChunks(bool isFinal);
  std::optional<DiarizerTimelineUpdate> processStep();

  mutable std::mutex lock_;
  const std::shared_ptr<DiarizerTimeline> timeline_;
  SortformerStreamingState state_;
  std::int64_t numFramesProcessed_ = 0;
  std::int64_t realSamplesReceived_ = 0;
  bool finalized_ = false;
  const SortformerConfig config_;
  const AppLogger logger_;
  const SortformerStateUpdater stateUpdater_;
  std::optional<SortformerModels> models_;
  AudioMelSpectrogram melSpectrogram_;
  std::vector<float> audioBuffer_;
  float lastAudioSample_ = 0;
  std::int64_t melFramesEmitted_ = 0;
  bool melInputExhausted_ = false;
  bool warnedDroppedAudio_ = false;
  std::vector<float> featureBuffer_;
  std::int64_t startFeat_ = 0;
  std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace drovan
