/*
 * Locates the Paraformer bundle on disk, fetches it when files are missing or a fresh copy is
 * forced, and builds a ParaformerModels from its four Core ML models and vocabulary. The presence
 * checks and the hub's recovery share one list of file names, whose precision-dependent entries
 * come from the same helpers that load uses. downloadAndLoad hands that list and a load callback
 * to the hub, while download only fetches and returns the folder, which can then be passed to load
 * with the same precision.
 */
#include "ASR/Paraformer/ParaformerModels.h"

#include <system_error>

#include "ASR/Types/ASRError.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"

namespace drovan {
namespace {

const AppLogger& logger() {
  static const AppLogger log("ParaformerModels");
  return log;
}

// Returned without an extension, because requiredFiles appends ".mlmodelc" while load passes the
// bare name to loadCompiledOrPackage.
std::string encoderName(ParaformerPrecision p) {
  return p == ParaformerPrecision::int8 ? "ParaformerEncoder_int8" : "ParaformerEncoder";
}
std::string decoderName(ParaformerPrecision p) {
  return p == ParaformerPrecision::int8 ? "ParaformerDecoder_int8" : "ParaformerDecoder";
}

}  // namespace

// Precision changes two of the five entries: int8 asks for ParaformerEncoder_int8.mlmodelc and
// ParaformerDecoder_int8.mlmodelc, so a bundle is checked for one precision at a time.
std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
  return {"ParaformerPreprocessor.mlmodelc", encoderName(precision) + ".mlmodelc",
          "ParaformerCifAlphas.mlmodelc", decoderName(precision) + ".mlmodelc", "vocab.json"};
}

// Appends the repository's folder name to the root, so callers must pass the parent; a folder that
// already came from here would get the name twice.
ParaformerModels::path ParaformerModels::bundleFolder(const std::optional<path>& modelsFolder) {
  return modelsFolder.value_or(ModelLocations::modelsRootOrTemporary()) /
         Repo(Repo::paraformerLargeZh).folderName();
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const std::optional<path>& modelsFolder) {
  // The hub works in the models folder and keeps the bundle in its own sub-folder, the
  // one the load reads.
  const path base = modelsFolder.value_or(ModelLocations::modelsRootOrTemporary());
  const path folder = bundleFolder(base);
  // The callback owns copies of the folder and the precision, so it refers to no local of this
  // function.
  return ModelHub::loadWithRecovery<ParaformerModels>(
      Repo::paraformerLargeZh, base, requiredFiles(precision), std::nullopt,
      DownloadConfig::defaultConfig(), progressHandler,
      [folder, precision] { return load(folder, precision); });
}

ParaformerModels ParaformerModels::load(const path& folder, ParaformerPrecision precision) {
  const auto notFound = [](const std::string& name) {
    return ASRError::processingFailed("Paraformer model not found: " + name);
  };
  // The preprocessor is kept on the CPU; the other three models may also run on the Neural Engine,
  // and neither setting lets Core ML use the GPU.
  auto cpu = ModelLoading::configuration(coreml::MLComputeUnits::cpuOnly);
  auto ane = ModelLoading::configuration(coreml::MLComputeUnits::cpuAndNeuralEngine);
  auto preprocessor =
      ModelLoading::loadCompiledOrPackage(folder, "ParaformerPreprocessor", cpu, notFound);
  auto encoder = ModelLoading::loadCompiledOrPackage(folder, encoderName(precision), ane, notFound);
  auto cif = ModelLoading::loadCompiledOrPackage(folder, "ParaformerCifAlphas", ane, notFound);
  auto decoder = ModelLoading::loadCompiledOrPackage(folder, decoderName(precision), ane, notFound);
  SortedVocabulary vocabulary = SortedVocabularyFile::load(folder);
  logger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                ", vocab: " + std::to_string(vocabulary.size()) + ")");
  return ParaformerModels(std::move(preprocessor), std::move(encoder), std::move(cif),
                          std::move(decoder), std::move(vocabulary));
}

ParaformerModels::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                                  const DownloadProgressHandler& progressHandler,
                                                  const std::optional<path>& modelsFolder) {
  const path base = modelsFolder.value_or(ModelLocations::modelsRootOrTemporary());
  const path folder = bundleFolder(base);
  // The error code overload keeps a failed removal from throwing, and a forced call goes on to the
  // download without the presence check.
  if (force) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  } else if (ModelHub::missingModels(requiredFiles(precision), folder).empty()) {
    logger().info("Paraformer models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading Paraformer models from HuggingFace...");
  ModelHub::download(Repo::paraformerLargeZh, base, std::nullopt, {},
                     DownloadConfig::defaultConfig(), progressHandler);
  logger().info("Successfully downloaded Paraformer models");
  return folder;
}

bool ParaformerModels::modelsExist(const path& folder, ParaformerPrecision precision) {
  return ModelHub::missingModels(requiredFiles(precision), folder).empty();
}

}  // namespace drovan
