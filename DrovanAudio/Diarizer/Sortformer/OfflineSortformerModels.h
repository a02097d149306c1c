#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

class ANEMemoryOptimizer;

// The loaded whole-file Sortformer model and its two reused input buffers: "mel"
// [1, 128, 3072] (band-major) and "mel_length" int32 [1]; output "speaker_preds", frame-major
// with 4 values per model frame. Copies share the model and buffers: one window at a time.
//
// Errors: load failures are rethrown as they come; SortformerError::modelLoadFailed when the
// hub did not return the bundle; SortformerError::inferenceFailed("Missing speaker_preds").
class OfflineSortformerModels {
 public:
  OfflineSortformerModels(const OfflineSortformerConfig& config,
                          std::shared_ptr<coreml::MLModel> main, double compilationDuration);

  // A ".mlmodelc" path loads as it is; anything else is compiled first.
  static OfflineSortformerModels load(const OfflineSortformerConfig& config,
                                      const std::filesystem::path& modelPath,
                                      coreml::MLComputeUnits computeUnits);
  static OfflineSortformerModels loadFromHuggingFace(
      const OfflineSortformerConfig& config,
      const std::optional<std::filesystem::path>& cacheDirectory,
      coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler = {});

  // One window: the first min(3072, validMelFrames) frames of `melTimeMajor` (128 values per
  // frame) transposed into the buffer, the rest zeroed. Returns "speaker_preds".
  std::vector<float> runOffline(std::span<const float> melTimeMajor,
                                std::int64_t validMelFrames) const;

  const std::shared_ptr<coreml::MLModel>& mainModel() const noexcept { return mainModel_; }
  double compilationDuration() const noexcept { return compilationDuration_; }
  const OfflineSortformerConfig& config() const noexcept { return config_; }

 private:
  std::shared_ptr<coreml::MLModel> mainModel_;
  double compilationDuration_;
  OfflineSortformerConfig config_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::shared_ptr<coreml::MLMultiArray> melArray_;
  std::shared_ptr<coreml::MLMultiArray> melLengthArray_;
};

}  // namespace drovan
