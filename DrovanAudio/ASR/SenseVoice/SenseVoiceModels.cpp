/*
 * Finds, downloads and loads the preprocessor, the encoder and the vocabulary that make up a
 * SenseVoice model set. Paths come in two levels: the models folder, which the hub works in, and
 * the bundle folder inside it, which load and modelsExist expect. The precision selects the
 * encoder file, its compute units and the variant name given to the hub. requiredFiles is the
 * shared list behind the presence checks and the recovering load.
 */
#include "ASR/SenseVoice/SenseVoiceModels.h"

#include <system_error>

#include "ASR/Types/ASRError.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"

namespace drovan {
namespace {

// Kept without an extension, because requiredFiles adds .mlmodelc while load passes the bare name
// to a loader that takes a compiled model or a package.
const std::string kPreprocessor = "SenseVoicePreprocessor";

const AppLogger& logger() {
  static const AppLogger log("SenseVoiceModels");
  return log;
}

// Only fp32 may also run on the GPU; the other two are limited to the CPU and the Neural Engine.
coreml::MLComputeUnits encoderComputeUnits(SenseVoiceEncoderPrecision precision) {
  return precision == SenseVoiceEncoderPrecision::fp32 ? coreml::MLComputeUnits::all
                                                       : coreml::MLComputeUnits::cpuAndNeuralEngine;
}

}  // namespace

std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
  return {kPreprocessor + ".mlmodelc", encoderBaseName(precision) + ".mlmodelc",
          SortedVocabularyFile::fileName};
}

// fp16 is the variant without a suffix. These names must equal the file names in the bundle
// folder, since both the presence check and load build on them.
std::string SenseVoiceModels::encoderBaseName(SenseVoiceEncoderPrecision precision) {
  switch (precision) {
    case SenseVoiceEncoderPrecision::int8:
      return "SenseVoiceSmall_int8";
    case SenseVoiceEncoderPrecision::fp32:
      return "SenseVoiceSmall_fp32";
    case SenseVoiceEncoderPrecision::fp16:
      break;
  }
  return "SenseVoiceSmall";
}

// Takes the models folder, not the bundle itself; passing a bundle folder would append the
// sub-folder name a second time.
SenseVoiceModels::path SenseVoiceModels::bundleFolder(const std::optional<path>& modelsFolder) {
  return modelsFolder.value_or(ModelLocations::modelsRootOrTemporary()) /
         Repo(Repo::senseVoiceSmall).folderName();
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const std::optional<path>& modelsFolder) {
  // The hub works in the models folder and keeps the bundle in its own sub-folder, the
  // one the load reads.
  const path base = modelsFolder.value_or(ModelLocations::modelsRootOrTemporary());
  // Derived from the base already resolved above, so the hub and the load agree on one location.
  const path folder = bundleFolder(base);
  return ModelHub::loadWithRecovery<SenseVoiceModels>(
      Repo::senseVoiceSmall, base, requiredFiles(precision), std::string(rawValue(precision)),
      DownloadConfig::defaultConfig(), progressHandler,
      [folder, precision] { return load(folder, precision); });
}

// Reads from the bundle folder and starts no download itself. The preprocessor is held to the CPU
// whatever the precision.
SenseVoiceModels SenseVoiceModels::load(const path& folder, SenseVoiceEncoderPrecision precision) {
  const auto notFound = [](const std::string& name) {
    return ASRError::processingFailed("SenseVoice model not found: " + name);
  };
  auto preprocessor = ModelLoading::loadCompiledOrPackage(
      folder, kPreprocessor, ModelLoading::configuration(coreml::MLComputeUnits::cpuOnly),
      notFound);
  auto encoder = ModelLoading::loadCompiledOrPackage(
      folder, encoderBaseName(precision),
      ModelLoading::configuration(encoderComputeUnits(precision)), notFound);
  SortedVocabulary vocabulary = loadVocabulary(folder);
  logger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                ", vocab: " + std::to_string(vocabulary.size()) + ")");
  return SenseVoiceModels(std::move(preprocessor), std::move(encoder), std::move(vocabulary));
}

SenseVoiceModels::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                                  const DownloadProgressHandler& progressHandler,
                                                  const std::optional<path>& modelsFolder) {
  const path base = modelsFolder.value_or(ModelLocations::modelsRootOrTemporary());
  const path folder = bundleFolder(base);
  if (force) {
    std::error_code ignored;
    // Removes the whole bundle, including encoders of other precisions stored there. The error
    // code keeps a failed removal from throwing, and the download goes ahead.
    std::filesystem::remove_all(folder, ignored);
  } else if (ModelHub::missingModels(requiredFiles(precision), folder).empty()) {
    logger().info("SenseVoice models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading SenseVoice models from HuggingFace...");
  ModelHub::download(Repo::senseVoiceSmall, base, std::string(rawValue(precision)), {},
                     DownloadConfig::defaultConfig(), progressHandler);
  logger().info("Successfully downloaded SenseVoice models");
  return folder;
}

// Expects the bundle folder. It checks for the required files without loading them, so true does
// not prove that the models will load.
bool SenseVoiceModels::modelsExist(const path& folder, SenseVoiceEncoderPrecision precision) {
  return ModelHub::missingModels(requiredFiles(precision), folder).empty();
}

SortedVocabulary SenseVoiceModels::loadVocabulary(const path& folder) {
  return SortedVocabularyFile::load(folder);
}

SortedVocabulary SenseVoiceModels::parseVocabulary(const std::string& text) {
  return SortedVocabularyFile::parse(text);
}

}  // namespace drovan
