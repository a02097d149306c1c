#pragma once

#include <filesystem>
#include <memory>

#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"

namespace drovan {

// The FSMN detector's two models: the feature front end and the frame scorer.
struct FsmnVadModels {
  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> scorer;

  FsmnVadModels(std::shared_ptr<coreml::MLModel> preprocessor,
                std::shared_ptr<coreml::MLModel> scorer)
      : preprocessor(std::move(preprocessor)), scorer(std::move(scorer)) {}

  // The folder holding both models (<models directory>/fsmn-vad), downloading them when
  // missing; `force` deletes the folder first.
  static std::filesystem::path download(bool force = false,
                                        const DownloadProgressHandler& progressHandler = {});
  // Loads both models from a folder (a compiled ".mlmodelc", else a ".mlpackage" compiled
  // first).
  static FsmnVadModels load(const std::filesystem::path& folder);
  static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
  // Both compiled models exist in the folder (existence only).
  static bool modelsExist(const std::filesystem::path& folder);
};

}  // namespace drovan
