/*
 * Finds, downloads when needed and loads everything a Chatterbox Nano synthesizer runs on, handed
 * back as one value of shared handles. load() settles the repository folder, fills its gaps, loads
 * the four Core ML bundles and then the tokenizer, tables and voice. The two groups recover
 * separately: a failed bundle is replaced through the hub client, while failed auxiliary files are
 * deleted and fetched again here. The completeness check and both recoveries work from the same
 * name lists, so a new asset belongs in one of those lists.
 */
#include "TTS/Chatterbox/ChatterboxNanoModels.h"

#include <exception>
#include <string>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "Shared/ModelHub/RetryPolicy.h"
#include "TTS/Shared/HubRepoFiles.h"
#include "coreml/MLModelConfiguration.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

using Path = std::filesystem::path;
using foundation::FileManager;
namespace Names = ModelNames::ChatterboxNano;

constexpr const char* kCategory = "ChatterboxNanoModels";

// Built on first use; the language makes the initialization of a local static safe when several
// threads arrive at once.
const AppLogger& logger() {
  static const AppLogger instance(kCategory);
  return instance;
}

// A bundle counts only when complete (a cut download leaves one that is not); the auxiliary
// files only need to exist, their readers check them.
bool complete(const Path& repoDir, ChatterboxNanoOutputCapacity capacity) {
  auto names = Names::requiredModels(capacity);
  for (const auto& name : Names::auxFiles()) names.insert(name);
  return ModelHub::missingModels(names, repoDir).empty();
}

}  // namespace

Path ChatterboxNanoModels::defaultDirectory() {
  return ModelLocations::ensureSynthesisModelsRoot();
}

// Serves both the first download and the repair in load(). Files already present are skipped, so a
// damaged one has to be deleted before this can replace it.
void ChatterboxNanoModels::fetchAuxAssets(const Path& repoDir) {
  HubRepoFiles::fetchMissing(repoDir, Repo::chatterboxNano, Names::auxFiles(), "chatterbox-nano ",
                             kCategory);
}

ChatterboxNanoModels::AuxAssets ChatterboxNanoModels::loadAuxAssets(const Path& repoDir) {
  auto tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(
      repoDir / Names::vocabFile, repoDir / Names::mergesFile, repoDir / Names::addedTokensFile);
  auto tables = std::make_shared<const ChatterboxTables::Nano>(
      ChatterboxTables::Nano::load(repoDir / Names::tablesFile));
  auto voice = std::make_shared<const ChatterboxTables::Voice>(
      ChatterboxTables::Voice::load(repoDir / Names::defaultVoiceFile));
  ChatterboxTables::Nano::validate(*tables, *voice);
  // Synthesis uses a token id as a row index into the text table, so each id must lie below the
  // row count: with 100 rows, 99 passes and 100 throws.
  tokenizer->validateIds(tables->textEmb.rows);
  return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

ChatterboxNanoModels ChatterboxNanoModels::load(const Path& directory,
                                                ChatterboxNanoOutputCapacity capacity,
                                                const DownloadProgressHandler& progressHandler) {
  const Path base = directory.empty() ? defaultDirectory() : directory;
  const Path repoDir = base / Repo(Repo::chatterboxNano).folderName();
  const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;
  const auto variant = extended ? std::optional<std::string>("extended") : std::nullopt;

  if (!complete(repoDir, capacity)) {
    logger().info("Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026");
    // The hub client takes the base folder, the auxiliary fetch the repository folder inside it.
    ModelHub::downloadRepo(Repo::chatterboxNano, base, variant, {}, DownloadConfig::defaultConfig(),
                           progressHandler);
    fetchAuxAssets(repoDir);
  } else {
    logger().info("Chatterbox Nano assets found in cache at " + repoDir.string());
  }

  // A bundle that fails to load is fetched afresh once. Only that bundle is removed for it: the
  // auxiliary files have their own recovery below, and the other capacity's bundles stay.
  std::string loading;
  auto models = ModelHub::loadWithRecovery<ChatterboxNanoModels>(
      Repo::chatterboxNano, base, Names::requiredModels(capacity), variant,
      DownloadConfig::defaultConfig(), progressHandler,
      [&] {
        const auto bundle = [&](const std::string& name) {
          loading = name;
          return ModelLoading::load(repoDir / name, coreml::MLComputeUnits::cpuAndGPU);
        };
        ChatterboxNanoModels loaded;
        loaded.prefill = bundle(Names::prefillFile);
        loaded.decode = bundle(Names::decodeFile);
        loaded.flow = bundle(extended ? Names::flowFileExtended : Names::flowFile);
        loaded.vocoder = bundle(extended ? Names::vocoderFileExtended : Names::vocoderFile);
        return loaded;
      },
      [&] { return std::vector<std::string>{loading}; });
  // The synthesizer derives its sizes from this field; left at its default, an extended set would
  // be run with the standard sizes.
  models.capacity = capacity;

  AuxAssets aux;
  try {
    aux = loadAuxAssets(repoDir);
  } catch (const std::exception& error) {
    // Tested before anything is deleted, because offline a removed file could not be fetched back.
    if (ModelHub::offlineMode()) {
      logger().warning("Offline mode: aux assets failed to load and re-fetch blocked. " +
                       errorDescription(error));
      throw;
    }
    if (RetryPolicy::isCancellation(std::current_exception())) throw;
    logger().warning("Aux assets failed to load (" + errorDescription(error) + "); re-fetching");
    // All of them go, since a failed cross-check does not tell which file is at fault.
    for (const auto& name : Names::auxFiles()) {
      try {
        FileManager::removeItemIfExists(repoDir / name);
      } catch (...) {
        // A file that cannot be removed is fetched over below or fails the second load.
      }
    }
    fetchAuxAssets(repoDir);
    // Outside the try block, so a second failure reaches the caller.
    aux = loadAuxAssets(repoDir);
  }
  models.tokenizer = std::move(aux.tokenizer);
  models.tables = std::move(aux.tables);
  models.voice = std::move(aux.voice);
  models.repoDir = repoDir;
  return models;
}

}  // namespace drovan
