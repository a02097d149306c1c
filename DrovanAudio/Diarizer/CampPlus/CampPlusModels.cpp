/*
 * Fetches the two CAM++ models into a local folder and loads them from there. download() settles
 * on the folder and contacts the hub if a model is missing or a fresh copy is forced; load() takes
 * such a folder and builds the pair. downloadAndLoad() chains the two, and the folder path is all
 * that passes between them.
 */
#include "Diarizer/CampPlus/CampPlusModels.h"

#include <system_error>

#include "Shared/ASR/ASRError.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
  static const AppLogger instance("CampPlusModels");
  return instance;
}

}  // namespace

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
  return load(download(false, progressHandler));
}

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler) {
  // The models root, under the temporary folder when the system names no per-user data folder.
  const auto root = ModelLocations::modelsRootOrTemporary() / "";
  const auto folder = ModelLocations::familyFolder(root, Repo::campPlus);
  // A forced download skips the presence check. Errors while deleting are ignored, and the hub is
  // asked for the files either way.
  if (force) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  } else if (modelsExist(folder)) {
    logger().info("CAM++ models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading CAM++ models from HuggingFace...");
  ModelHub::download(Repo::campPlus, root, std::nullopt, {}, DownloadConfig::defaultConfig(),
                     progressHandler);
  return folder;
}

CampPlusModels CampPlusModels::load(const fs::path& from) {
  // Names the missing model in the error, since both loads below share this callback.
  const auto notFound = [](const std::string& name) {
    return ASRError::processingFailed("CAM++ model not found: " + name);
  };
  // The packages' compiled copies are not kept: the loaded models no longer need them.
  const auto copy = ModelLoading::CompiledCopy::remove;
  CampPlusModels models;
  // The models load in sequence, so a failure here propagates before the network is touched.
  models.preprocessor = ModelLoading::loadCompiledOrPackage(
      from, ModelNames::CampPlus::preprocessor,
      MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly), notFound,
      copy);
  models.model = ModelLoading::loadCompiledOrPackage(
      from, ModelNames::CampPlus::model,
      MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndGPU), notFound,
      copy);
  logger().info("Loaded CAM++ speaker-embedding models");
  return models;
}

// The error_code overloads turn a file-system error into "absent", which makes download() fetch
// the models instead of throwing.
bool CampPlusModels::modelsExist(const fs::path& at) {
  std::error_code ec;
  return fs::exists(at / ModelNames::CampPlus::preprocessorFile, ec) &&
         fs::exists(at / ModelNames::CampPlus::modelFile, ec);
}

}  // namespace drovan
