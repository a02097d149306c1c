#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// The four models of whole-recording diarization and the PLDA psi vector, from the diarizer's
// hub repository (variant "offline"). Loading goes through the hub's loadModels, with its one
// recovery round; the filter-bank model always runs on the CPU.
struct OfflineDiarizerModels {
  std::shared_ptr<coreml::MLModel> segmentationModel;
  std::shared_ptr<coreml::MLModel> fbankModel;
  std::shared_ptr<coreml::MLModel> embeddingModel;
  std::shared_ptr<coreml::MLModel> pldaRhoModel;
  std::vector<double> pldaPsi;
  double compilationDuration = 0;

  // The models root (the folder holding the repository folders).
  static std::filesystem::path defaultModelsDirectory();
  // Throws OfflineDiarizationError (a missing model or unusable psi file) and the hub's and
  // Core ML's errors unchanged.
  static OfflineDiarizerModels load(
      const std::optional<std::filesystem::path>& from = std::nullopt,
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      const DownloadProgressHandler& progressHandler = {});
  // psi from "plda-parameters.json" in the folder or its repository folders.
  static std::vector<double> loadPldaPsi(const std::filesystem::path& folder);
};

}  // namespace drovan
