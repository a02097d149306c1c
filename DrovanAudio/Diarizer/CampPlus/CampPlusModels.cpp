#include "CampPlus/CampPlusModels.h"

#include <system_error>

#include "Catalogue/ModelNames.h"
#include "Catalogue/Repo.h"
#include "Chunked/DiarizerError.h"
#include "Logging/AppLogger.h"
#include "ML/MLModelConfigurationUtils.h"
#include "ModelHub/ModelHub.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
  static const AppLogger instance("CampPlusModels");
  return instance;
}

fs::path folderIn(const fs::path& root) { return root / Repo(Repo::campPlus).folderName(); }

std::shared_ptr<coreml::MLModel> loadOne(const fs::path& folder, const std::string& name,
                                         coreml::MLComputeUnits units) {
  const auto configuration = MLModelConfigurationUtils::defaultConfiguration(units);
  const auto compiled = folder / (name + ".mlmodelc");
  if (fs::exists(compiled)) return coreml::MLModel::load(compiled, configuration);
  const auto package = folder / (name + ".mlpackage");
  if (fs::exists(package)) {
    const auto temporary = coreml::MLModel::compileModel(package);
    struct Remove {
      fs::path path;
      ~Remove() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
    } removeAfterLoad{temporary};
    return coreml::MLModel::load(temporary, configuration);
  }
  throw DiarizerError::processingFailed("CAM++ model not found: " + name);
}

}  // namespace

fs::path CampPlusModels::modelsDirectory() {
  try {
    return MLModelConfigurationUtils::defaultModelsDirectory();
  } catch (const foundation::FileError&) {
    return foundation::FileManager::temporaryDirectory() / "DrovanAudio" / "Models" / "";
  }
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
  return load(download(false, progressHandler));
}

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler) {
  const auto root = modelsDirectory();
  const auto folder = folderIn(root);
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
  CampPlusModels models;
  models.preprocessor =
      loadOne(from, ModelNames::CampPlus::preprocessor, coreml::MLComputeUnits::cpuOnly);
  models.model = loadOne(from, ModelNames::CampPlus::model, coreml::MLComputeUnits::cpuAndGPU);
  logger().info("Loaded CAM++ speaker-embedding models");
  return models;
}

bool CampPlusModels::modelsExist(const fs::path& at) {
  std::error_code ec;
  return fs::exists(at / ModelNames::CampPlus::preprocessorFile, ec) &&
         fs::exists(at / ModelNames::CampPlus::modelFile, ec);
}

}  // namespace drovan
