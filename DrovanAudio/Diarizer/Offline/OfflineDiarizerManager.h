#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/OfflineDiarizerModels.h"
#include "Diarizer/Offline/OfflineSpanEmbedder.h"
#include "Diarizer/Offline/PreparedDiarization.h"
#include "Diarizer/Results/DiarizationResult.h"
#include "Shared/Audio/AudioSampleSource.h"
#include "Shared/Logging/AppLogger.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// Whole-recording speaker diarization. Preparation runs two workers at once, joined by a
// stream of segmentation windows: one segments the recording in overlapping windows, the
// other embeds every local speaker of every window as soon as a batch of windows is ready.
// Clustering then turns the embeddings into speakers and the window votes into turns.
//
// Usage:
//   OfflineDiarizerManager diarizer;                 // default settings
//   diarizer.prepareModels();                        // optional: the first call loads them
//   auto result = diarizer.process(path, [](int done, int total) { ... });
//
// Blocking calls standing for asynchronous ones: they follow the calling thread's current
// task token (dispatch::Task) and end with platform::CancellationError when it is cancelled.
// Not locked: one caller at a time; the progress callback runs on a worker thread.
// Errors: OfflineDiarizationError (configuration, missing models, malformed model outputs,
// no speech); the hub's, Core ML's and the audio source's errors pass through unchanged.
// A failed call leaves the loaded models as they were; a file given to process() is read
// through a temporary sample file that is deleted before the call returns.
class OfflineDiarizerManager {
 public:
  using ProgressCallback = std::function<void(int produced, int total)>;
  using Span = std::pair<double, double>;

  explicit OfflineDiarizerManager(
      OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig());

  const OfflineDiarizerConfig& config() const noexcept { return config_; }
  const std::optional<OfflineDiarizerModels>& models() const noexcept { return models_; }
  const std::shared_ptr<OfflineSpanEmbedder>& spanEmbedder() const noexcept {
    return spanEmbedder_;
  }

  // Installs models (and a new span embedder for them); no warm-up.
  void initialize(OfflineDiarizerModels models);
  // Loads the models from `directory` (the models root by default) with one fallback round
  // that removes the cached "speaker-diarization" folder and loads again, then warms them up.
  // Does nothing when models are loaded, unless `forceRedownload`, which purges first.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                     bool forceRedownload = false);

  DiarizationResult process(std::vector<float> audio, const ProgressCallback& progress = {});
  DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource,
                            double audioLoadingSeconds, const ProgressCallback& progress = {});
  DiarizationResult process(const std::filesystem::path& audioFile,
                            const ProgressCallback& progress = {});

  PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                              double audioLoadingSeconds, const ProgressCallback& progress = {});
  PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progress = {});
  DiarizationResult cluster(const PreparedDiarization& prepared) const;

  // One 256-value embedding per span of seconds [start, end) of a source at the configured
  // sample rate, in span order.
  std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                             const std::vector<Span>& spans);

 private:
  void loadModelsIfNeeded();
  void prewarm(const OfflineDiarizerModels& models) const;

  AppLogger logger_{"OfflineDiarizer"};
  OfflineDiarizerConfig config_;
  std::optional<OfflineDiarizerModels> models_;
  std::shared_ptr<OfflineSpanEmbedder> spanEmbedder_;
};

}  // namespace drovan
