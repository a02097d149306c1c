#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// The chunked diarizer's two models: the powerset segmentation model and the speaker
// embedding model, from the hub repository of the diarizers.
//
// The download forms run the hub's loadModels: missing files are fetched (verified,
// resumable), both models are loaded, and a failed load is followed by exactly one round of
// deleting the two entries and fetching them again (never after a cancellation, in offline
// mode or on a transient network error; see ModelHub). Blocking; cancelled through the
// calling thread's task token. Hub, download and Core ML errors pass through unchanged.
struct DiarizerModels {
  std::shared_ptr<coreml::MLModel> segmentationModel;
  std::shared_ptr<coreml::MLModel> embeddingModel;
  // Seconds from the start of the loading call (downloads included) until both loaded.
  double compilationDuration = 0;

  // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
  static std::set<std::string> requiredModelNames();
  // The repository folder under the per-user models root ("…/Models/speaker-diarization").
  static std::filesystem::path defaultModelsDirectory();
  // All compute units with low-precision GPU accumulation allowed; CPU and Neural Engine when
  // the environment has a variable "CI".
  static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();

  // `to` is the repository folder (the default one when absent); its parent is the models
  // root handed to the hub. Only the configuration's compute units reach the hub.
  static DiarizerModels download(
      const std::optional<std::filesystem::path>& to = std::nullopt,
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      const DownloadProgressHandler& progressHandler = {});
  static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                             std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                             const DownloadProgressHandler& progressHandler = {});
  static DiarizerModels downloadIfNeeded(
      const std::optional<std::filesystem::path>& to = std::nullopt,
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      const DownloadProgressHandler& progressHandler = {});
  // Two compiled model folders the caller keeps; the whole configuration is used.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr);
};

}  // namespace drovan
