/*
 * Locates, downloads and loads the detector's two models. `download` yields a folder, reusing one
 * that already holds both files, and `load` turns a folder into a ready pair; `downloadAndLoad`
 * chains the two.
 */
#include "VAD/Fsmn/FsmnVadModels.h"

#include <system_error>

#include "Shared/ASR/ASRError.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace {

const AppLogger& logger() {
  // Built on first use; C++ makes this initialization thread-safe.
  static const AppLogger instance("FsmnVadModels");
  return instance;
}

std::filesystem::path defaultCacheDirectory() { return ModelLocations::modelsRootOrTemporary(); }

}  // namespace

bool FsmnVadModels::modelsExist(const std::filesystem::path& folder) {
  // With the error code, a file system error counts as a missing file instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(folder / ModelNames::FsmnVad::preprocessorFile, ec) &&
         std::filesystem::exists(folder / ModelNames::FsmnVad::scorerFile, ec);
}

std::filesystem::path FsmnVadModels::download(bool force,
                                              const DownloadProgressHandler& progressHandler) {
  const auto cache = defaultCacheDirectory();
  // The hub is given `cache`, not this folder, so the name must match the one it stores the
  // repository under.
  const auto folder = cache / "fsmn-vad";
  if (force) {
    std::error_code ignored;
    // A failed deletion is ignored and the download is still requested; the presence check is
    // skipped when `force` is set.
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
  // Supplies the error for a model that cannot be found, so that it names the model.
  const auto notFound = [](const std::string& name) {
    return ASRError::processingFailed("FSMN-VAD model not found: " + name);
  };
  auto preprocessor = ModelLoading::loadCompiledOrPackage(
      folder, ModelNames::FsmnVad::preprocessor,
      ModelLoading::configuration(coreml::MLComputeUnits::cpuOnly), notFound);
  auto scorer = ModelLoading::loadCompiledOrPackage(
      folder, ModelNames::FsmnVad::scorer,
      ModelLoading::configuration(coreml::MLComputeUnits::cpuAndNeuralEngine), notFound);
  logger().info("Loaded FSMN-VAD models");
  // Both arguments have the same type, so swapping them would compile and feed waveforms to the
  // scorer.
  return FsmnVadModels(std::move(preprocessor), std::move(scorer));
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
  return load(download(false, progressHandler));
}

}  // namespace drovan
