/*
 * Finds, fetches and opens the Core ML models and the vocabulary for one precision. The precision
 * decides the encoder and decoder names and their compute units, while the preprocessor,
 * projection and vocabulary names stay the same. download() settles on a folder and asks the hub
 * to fill it when something is missing; load() then opens the files by base name, and
 * downloadAndLoad() chains the two. modelFolder() and the hub call must start from the same base
 * directory, because the returned folder is computed here and not reported back by the hub.
 */
#include "ASR/Canary/CanaryModels.h"

#include <system_error>

#include "ASR/Types/ASRError.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"

namespace drovan {
namespace {

// The function-local static is built on first use, and C++ makes that initialization thread-safe.
const AppLogger& logger() {
  static const AppLogger log("CanaryModels");
  return log;
}

// Handed to each loadCompiledOrPackage call as the maker of its error, so the message carries the
// base name that could not be found.
ASRError modelNotFound(const std::string& baseName) {
  return ASRError::processingFailed("Canary model not found: " + baseName);
}

}  // namespace

std::string CanaryModels::encoderBaseName(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::fp16:
      return ModelNames::Canary::encoder;
    case CanaryPrecision::int8:
      return ModelNames::Canary::encoderInt8;
    case CanaryPrecision::int4:
      // int4 leaves the switch for the final return, which gives the function a result on every
      // path. A precision added to the enum without a case of its own would therefore get the int4
      // name.
      break;
  }
  return ModelNames::Canary::encoderInt4;
}

std::string CanaryModels::decoderBaseName(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::fp16:
      return ModelNames::Canary::decoder;
    case CanaryPrecision::int8:
      return ModelNames::Canary::decoderInt8;
    case CanaryPrecision::int4:
      break;
  }
  return ModelNames::Canary::decoderInt4;
}

coreml::MLComputeUnits CanaryModels::encoderDecoderComputeUnits(CanaryPrecision precision) {
  return precision == CanaryPrecision::int8 ? coreml::MLComputeUnits::cpuOnly
                                            : coreml::MLComputeUnits::cpuAndNeuralEngine;
}

namespace {

CanaryModels::path modelsBase(const std::optional<CanaryModels::path>& modelsFolder) {
  return modelsFolder ? *modelsFolder : MLModelConfigurationUtils::defaultModelsDirectory();
}

}  // namespace

CanaryModels::path CanaryModels::modelFolder(const std::optional<path>& modelsFolder) {
  return modelsBase(modelsFolder) / Repo(Repo::canary1bV2).folderName();
}

// Completeness is judged by an empty list of missing names for this precision, so one absent entry
// is enough to make download() go to the hub.
bool CanaryModels::modelsExist(const path& folder, CanaryPrecision precision) {
  return ModelHub::missingModels(ModelNames::Canary::requiredModels(precision), folder).empty();
}

CanaryModels::path CanaryModels::download(CanaryPrecision precision, bool force,
                                          const DownloadProgressHandler& progressHandler,
                                          const std::optional<path>& modelsFolder) {
  const path folder = modelFolder(modelsFolder);
  // Forcing removes the whole folder, including files of other precisions stored beside these, and
  // skips the presence check.
  if (force) {
    // The error_code overload reports filesystem errors here instead of throwing, and the value is
    // not read, so the download goes ahead even if the removal failed.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  } else if (modelsExist(folder, precision)) {
    logger().info("Canary models already present at: " + folder.string());
    return folder;
  }
  // The precision's raw value serves both as the log text and as the variant the hub is asked for.
  const std::string variant(rawValue(precision));
  logger().info("Downloading Canary models (" + variant + ") from HuggingFace...");
  // The hub places the repository's own folder inside the base it is given.
  ModelHub::downloadRepo(Repo::canary1bV2, modelsBase(modelsFolder), variant, {},
                         DownloadConfig::defaultConfig(), progressHandler);
  logger().info("Successfully downloaded Canary models");
  return folder;
}

CanaryModels CanaryModels::load(const path& folder, CanaryPrecision precision) {
  // The preprocessor runs on the CPU for every precision; only the encoder and decoder share a
  // configuration that depends on it.
  const auto preprocessorConfig = ModelLoading::configuration(coreml::MLComputeUnits::cpuOnly);
  const auto encoderDecoderConfig =
      ModelLoading::configuration(encoderDecoderComputeUnits(precision));
  const auto projectionConfig =
      ModelLoading::configuration(coreml::MLComputeUnits::cpuAndNeuralEngine);
  // The models load one after another and the first failure propagates. Those already loaded are
  // held by shared pointers and released as the exception unwinds.
  auto preprocessor = ModelLoading::loadCompiledOrPackage(folder, ModelNames::Canary::preprocessor,
                                                          preprocessorConfig, modelNotFound);
  auto encoder = ModelLoading::loadCompiledOrPackage(folder, encoderBaseName(precision),
                                                     encoderDecoderConfig, modelNotFound);
  auto decoder = ModelLoading::loadCompiledOrPackage(folder, decoderBaseName(precision),
                                                     encoderDecoderConfig, modelNotFound);
  auto projection = ModelLoading::loadCompiledOrPackage(folder, ModelNames::Canary::projection,
                                                        projectionConfig, modelNotFound);
  auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::Canary::vocabularyFile);
  logger().info("Loaded Canary (encoder/decoder: " + std::string(rawValue(precision)) + ")");
  return CanaryModels(std::move(preprocessor), std::move(encoder), std::move(decoder),
                      std::move(projection), std::move(tokenizer));
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision,
                                           const DownloadProgressHandler& progressHandler,
                                           const std::optional<path>& modelsFolder) {
  // Passing false for force lets files already in the folder be reused without a download.
  return load(download(precision, false, progressHandler, modelsFolder), precision);
}

}  // namespace drovan
