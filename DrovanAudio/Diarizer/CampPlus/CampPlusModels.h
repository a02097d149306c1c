#pragma once

#include <filesystem>
#include <memory>

#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"

namespace drovan {

// The CAM++ speaker-embedding models: a filter-bank preprocessor (CPU) and the embedding
// network (CPU and GPU), kept in the "campplus" folder under the per-user models root.
// Blocking; errors of the hub and Core ML pass through, missing files are
// ASRError.processingFailed.
struct CampPlusModels {
  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> model;

  // download(false) then load.
  static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
  // The local model folder; fetched from the hub unless both compiled models are present
  // (with `force` the folder is deleted and fetched again).
  static std::filesystem::path download(bool force,
                                        const DownloadProgressHandler& progressHandler = {});
  // Each model from its compiled folder, else from its ".mlpackage" compiled for the load
  // (the compiled copy is not kept; this runtime refuses packages with MLModelError).
  static CampPlusModels load(const std::filesystem::path& from);
  // Both compiled model folders exist.
  static bool modelsExist(const std::filesystem::path& at);
};

}  // namespace drovan
