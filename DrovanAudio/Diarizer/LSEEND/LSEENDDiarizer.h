#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Diarizer/LSEEND/LSEENDFeatureProvider.h"
#include "Diarizer/LSEEND/LSEENDModel.h"
#include "Diarizer/Timeline/Diarizer.h"
#include "Diarizer/Timeline/DiarizerTimelineConfig.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadProgress.h"

namespace drovan {

// Streaming speaker diarizer on an LS-EEND model. Audio in pieces of any length and rate is
// cut into model chunks by the feature provider; every ready chunk runs through the model,
// each stream's warm-up frames are dropped and the rest go to the timeline as finalized
// frames (this model never gives tentative ones). The timeline's frame 0 is the stream's
// output frame convDelay; a drain with silence releases the last delayed frames.
//
// Not thread-safe as a whole: one caller at a time. The provider, the model and the
// timeline lock their own operations, so the timeline can be read from other threads while
// the diarizer feeds it.
//
// Errors: LSEENDError::notInitialized for work without a model; provider, model and
// timeline errors pass through unchanged.
class LSEENDDiarizer : public Diarizer {
 public:
  // No model yet. Without a configuration: 1 slot, 0.1 s frames, thresholds 0.5; a model
  // replaces the slot count and frame duration by its own.
  explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                 std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  // Loads the variant from the shared models folder (downloading it when missing), CPU only.
  LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                 std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

  // Attaches a model: a new feature provider and a new timeline (the old one and its
  // speakers are dropped). On failure the diarizer is as it was.
  void initialize(std::shared_ptr<LSEENDModel> model);
  void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                  const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                  coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
                  const DownloadProgressHandler& progressHandler = {});

  bool isAvailable() const override { return model_ != nullptr; }
  std::int64_t numFramesProcessed() const override;
  std::optional<std::int64_t> targetSampleRate() const override;
  std::optional<double> modelFrameHz() const override;
  std::optional<std::int64_t> numSpeakers() const override;
  std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
  void setTimeline(std::shared_ptr<DiarizerTimeline> timeline) { timeline_ = std::move(timeline); }
  const DiarizerTimelineConfig& timelineConfig() const noexcept { return timelineConfig_; }

  void addAudio(std::span<const float> samples,
                std::optional<double> sourceSampleRate = std::nullopt) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(
      std::span<const float> samples,
      std::optional<double> sourceSampleRate = std::nullopt) override;
  // Absent keepingEnrolledSpeakers: keep the speakers exactly when the timeline has no
  // segments yet (speakers enrolled before any processing survive). Kept speakers keep the
  // model state that ties their voices to their slots.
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
  // Diarizes what is queued, then runs the voice sample and names the slot it activates most
  // (an unnamed slot before a named one unless overwriting is allowed). On success the
  // timeline keeps its speakers but no frames, and the model state keeps the voice; when no
  // slot takes the name, or anything fails, provider, timeline and frame count are restored.
  // Without a name the slot's speaker keeps any name it has.
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                 std::optional<double> sourceSampleRate,
                                                 const std::optional<std::string>& name,
                                                 bool overwritingAssignedSpeakerName) override;
  std::optional<DiarizerTimelineUpdate> finalizeSession() override;

 private:
  std::optional<DiarizerTimelineUpdate> processPendingChunks(bool updatingWarmup,
                                                             const ProgressCallback& progress);
  void beginCompleteRun(std::optional<bool> keepingEnrolledSpeakers);
  std::shared_ptr<DiarizerTimeline> finishCompleteRun(bool finalizeOnCompletion,
                                                      const ProgressCallback& progress);
  std::shared_ptr<DiarizerSpeaker> enrollLocked(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate,
                                                const std::optional<std::string>& name,
                                                bool overwritingAssignedSpeakerName);

  std::shared_ptr<LSEENDModel> model_;
  std::unique_ptr<LSEENDFeatureProvider> session_;
  DiarizerTimelineConfig timelineConfig_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  std::int64_t framesFedToModel_ = 0;
  bool finalized_ = false;
  AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace drovan
