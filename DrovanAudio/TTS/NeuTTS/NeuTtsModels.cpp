/*
 * Makes the model folder complete and then loads everything from it. downloadAndLoad() tests the
 * list from requiredFiles(); if anything is missing it runs the hub download and lets
 * ensureSpeakerSamples() fill the remaining gaps. Nothing is kept between calls: the result is a
 * value holding the loaded handles and the folder.
 */
#include "TTS/NeuTTS/NeuTtsModels.h"

#include <string>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "TTS/NeuTTS/NeuTtsConstants.h"
#include "TTS/Shared/HubRepoFiles.h"
#include "coreml/MLModelConfiguration.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

using Path = std::filesystem::path;
using coreml::MLComputeUnits;
using foundation::FileManager;
namespace Names = ModelNames::NeuTts;

constexpr const char* kCategory = "NeuTtsModels";

const AppLogger& logger() {
  static const AppLogger instance(kCategory);
  return instance;
}

// Relative to the repository folder. The completeness test and the single fetches both use it, so
// they agree on the names.
std::string samplePath(std::string_view speaker) {
  return "samples/" + std::string(speaker) + ".json";
}

// The eight files in the order they are tested.
std::vector<std::string> requiredFiles() {
  std::vector<std::string> names;
  for (const auto& name : Names::requiredModels()) names.push_back(name);
  names.push_back(Names::tokenizerFile);
  for (const auto speaker : NeuTtsConstants::speakers) names.push_back(samplePath(speaker));
  return names;
}

}  // namespace

Path NeuTtsModels::defaultCacheDirectory() { return ModelLocations::ensureSynthesisModelsRoot(); }

void NeuTtsModels::ensureSpeakerSamples(const Path& repoDir) {
  // The names below all lie in this folder, so it is made before anything is fetched.
  FileManager::createDirectory(repoDir / "samples", true);
  std::vector<std::string> names;
  for (const auto speaker : NeuTtsConstants::speakers) names.push_back(samplePath(speaker));
  HubRepoFiles::fetchMissing(repoDir, Repo::neuTts, names, "neutts ", kCategory);
}

NeuTtsModels NeuTtsModels::downloadAndLoad(const Path& directory,
                                           const DownloadProgressHandler& progressHandler) {
  const Path base = directory.empty() ? defaultCacheDirectory() : directory;
  // The hub call below is given `base`, while the tests and loads use this subfolder, so
  // folderName() has to be the folder the hub writes into.
  const Path repoDir = base / Repo(Repo::neuTts).folderName();

  // A bundle counts only when complete: a cut download leaves one that is not.
  const auto names = requiredFiles();
  // One absent file is enough: without samples/paul.json alone, the whole download branch runs.
  const bool complete =
      ModelHub::missingModels(ModelHub::NameSet(names.begin(), names.end()), repoDir).empty();
  if (complete) {
    logger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
  } else {
    logger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
    ModelHub::downloadRepo(Repo::neuTts, base, std::nullopt, {}, DownloadConfig::defaultConfig(),
                           progressHandler);
    // Runs after the hub download so that only the samples it did not bring are fetched one by
    // one.
    ensureSpeakerSamples(repoDir);
  }

  // Filled locally and returned only after each load has succeeded, so an exception never hands
  // out a partly filled value.
  NeuTtsModels models;
  models.prefill = ModelLoading::load(repoDir / Names::prefillFile, MLComputeUnits::all);
  models.decode = ModelLoading::load(repoDir / Names::decodeFile, MLComputeUnits::cpuAndGPU);
  models.codec = ModelLoading::load(repoDir / Names::codecFile, MLComputeUnits::cpuAndNeuralEngine);
  models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repoDir / Names::tokenizerFile);
  models.repoDir = repoDir;
  return models;
}

}  // namespace drovan
