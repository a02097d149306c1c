#include "Fsmn/FsmnVadModels.h"

#include <system_error>

#include "Catalogue/ModelNames.h"
#include "Catalogue/Repo.h"
#include "Logging/AppLogger.h"
#include "ModelHub/DownloadConfig.h"
#include "ModelHub/ModelHub.h"
#include "VoiceActivity/VadError.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("FsmnVadModels");
  return instance;
}

std::filesystem::path defaultCacheDirectory() {
  try {
    return foundation::FileManager::applicationSupportDirectory() / "DrovanAudio" / "Models";
  } catch (const std::exception&) {
    return foundation::FileManager::temporaryDirectory() / "DrovanAudio" / "Models";
  }
}

std::shared_ptr<coreml::MLModel> loadModel(const std::string& name,
                                           const std::filesystem::path& folder,
                                           coreml::MLComputeUnits units) {
  auto configuration = std::make_shared<coreml::MLModelConfiguration>();
  configuration->computeUnits = units;
  std::error_code ec;
  const auto compiled = folder / (name + ".mlmodelc");
  if (std::filesystem::exists(compiled, ec)) return coreml::MLModel::load(compiled, configuration);
  const auto package = folder / (name + ".mlpackage");
  if (std::filesystem::exists(package, ec)) {
    return coreml::MLModel::load(coreml::MLModel::compileModel(package), configuration);
  }
  throw VadError::modelProcessingFailed("FSMN-VAD model not found: " + name);
}

}  // namespace

bool FsmnVadModels::modelsExist(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::exists(folder / ModelNames::FsmnVad::preprocessorFile, ec) &&
         std::filesystem::exists(folder / ModelNames::FsmnVad::scorerFile, ec);
}

std::filesystem::path FsmnVadModels::download(bool force,
                                              const DownloadProgressHandler& progressHandler) {
  const auto cache = defaultCacheDirectory();
  const auto folder = cache / "fsmn-vad";
  if (force) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  } else if (modelsExist(folder)) {
    logger().info("FSMN-VAD models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading FSMN-VAD models from HuggingFace...");
  ModelHub::download(Repo::fsmnVad, cache, std::nullopt, {}, DownloadConfig::defaultConfig(),
                     progressHandler);
  return folder;
}

FsmnVadModels FsmnVadModels::load(const std::filesystem::path& folder) {
  auto preprocessor =
      loadModel(ModelNames::FsmnVad::preprocessor, folder, coreml::MLComputeUnits::cpuOnly);
  auto scorer =
      loadModel(ModelNames::FsmnVad::scorer, folder, coreml::MLComputeUnits::cpuAndNeuralEngine);
  logger().info("Loaded FSMN-VAD models");
  return FsmnVadModels(std::move(preprocessor), std::move(scorer));
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
  return load(download(false, progressHandler));
}

}  // namespace drovan
