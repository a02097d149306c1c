#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "Diarizer/Sortformer/OfflineSortformerModels.h"
#include "Diarizer/Timeline/DiarizerTimeline.h"
#include "Shared/Audio/AudioMel.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// Who spoke when in a whole recording at once: the log-mel spectrogram of the recording runs
// through the whole-file model in long overlapping windows; each window's speaker slots are
// aligned with the windows before it (the permutation with the most co-activity over the
// overlap), overlapping frames are averaged, and the frame-wise probabilities become a new,
// finalized DiarizerTimeline per call, owned by the caller.
//
// Threading: one mutex guards the model and serialises whole runs; loading happens outside
// it. Errors: SortformerError::notInitialized without a model; SortformerError::
// inferenceFailed for a window whose output is shorter than its frames; conversion, model and
// timeline errors are rethrown unchanged. Empty audio gives an empty timeline.
class OfflineSortformerDiarizer {
 public:
  // Without a timeline configuration: 4 slots, 0.08 s frames, thresholds 0.5 / 0.5, no
  // padding or minimums, unbounded storage, sigmoids, segments kept.
  explicit OfflineSortformerDiarizer(
      const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1(),
      const std::optional<DiarizerTimelineConfig>& timelineConfig = std::nullopt);

  void initialize(const std::filesystem::path& modelPath, coreml::MLComputeUnits computeUnits);
  void initializeFromHuggingFace(coreml::MLComputeUnits computeUnits,
                                 const DownloadProgressHandler& progressHandler = {});
  void initialize(const OfflineSortformerModels& models);

  bool isAvailable() const;
  const OfflineSortformerConfig& config() const noexcept { return config_; }
  const DiarizerTimelineConfig& timelineConfig() const noexcept { return timelineConfig_; }

  // Samples at sourceSampleRate (absent: already at 16 kHz).
  std::shared_ptr<DiarizerTimeline> processComplete(
      std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt);
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile);

  // The permutation that maps the current window's slot j to accumulated slot result[j],
  // chosen by the most co-activity over `frameCount` overlapping frames (identity on ties).
  static std::vector<std::int64_t> bestSpeakerPermutation(std::span<const float> previous,
                                                          std::span<const float> current,
                                                          std::int64_t frameCount,
                                                          std::int64_t numSpeakers);

 private:
  AppLogger logger_;
  OfflineSortformerConfig config_;
  DiarizerTimelineConfig timelineConfig_;
  AudioMelSpectrogram melSpectrogram_;
  mutable std::mutex lock_;
  std::optional<OfflineSortformerModels> models_;
};

}  // namespace drovan
