/*
 * Turns a folder into a complete model set: it checks which files exist, downloads when some are
 * absent, loads the four bundles, then loads the tokenizer, tables and voice. The two groups
 * recover separately, the bundles through the hub client's retry and the auxiliary files through a
 * delete, fetch and reload written out here. The results are joined into one value only after both
 * groups have loaded, so a caller gets a full set or an exception.
 */
#include "TTS/Chatterbox/ChatterboxModels.h"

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
namespace Names = ModelNames::Chatterbox;

constexpr const char* kCategory = "ChatterboxModels";

const AppLogger& logger() {
  static const AppLogger instance(kCategory);
  return instance;
}

// A bundle counts only when complete (a cut download leaves one that is not); the auxiliary
// files only need to exist, their readers check them.
bool complete(const Path& repoDir) {
  auto names = Names::requiredModels();
  for (const auto& name : Names::auxFiles()) names.insert(name);
  return ModelHub::missingModels(names, repoDir).empty();
}

}  // namespace

Path ChatterboxModels::defaultCacheDirectory() {
  return ModelLocations::ensureSynthesisModelsRoot();
}

// Takes only the files that are absent, which is why the recovery in load deletes the old ones
// before calling it.
void ChatterboxModels::fetchAuxFiles(const Path& repoDir) {
  HubRepoFiles::fetchMissing(repoDir, Repo::chatterbox, Names::auxFiles(), "chatterbox ",
                             kCategory);
}

// Returns only after all three assets are read and cross-checked, so a throw hands the caller no
// partial set.
ChatterboxModels::AuxAssets ChatterboxModels::loadAuxAssets(const Path& repoDir) {
  auto tokenizer = std::make_shared<const ChatterboxTokenizer>(repoDir / Names::tokenizerFile);
  auto tables =
      std::make_shared<const ChatterboxTables>(ChatterboxTables::load(repoDir / Names::tablesFile));
  auto voice = std::make_shared<const ChatterboxTables::Voice>(
      ChatterboxTables::Voice::load(repoDir / Names::defaultVoiceFile));
  ChatterboxTables::validate(*tables, *voice);
  // The row count of the text embedding is the bound for token ids, since an id selects a row
  // there: with N rows the highest usable id is N - 1.
  tokenizer->validateIds(tables->textEmb.rows);
  return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

ChatterboxModels ChatterboxModels::load(const Path& directory,
                                        const DownloadProgressHandler& progressHandler) {
  const Path base = directory.empty() ? defaultCacheDirectory() : directory;
  // The hub client is given the base folder, while direct file access uses this repository folder
  // beneath it; the two must not be swapped.
  const Path repoDir = base / Repo(Repo::chatterbox).folderName();

  // One absent file, bundle or auxiliary, is enough to enter this branch. The auxiliary fetch runs
  // after the hub download and fills in what is still absent.
  if (!complete(repoDir)) {
    logger().info("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026");
    ModelHub::downloadRepo(Repo::chatterbox, base, std::nullopt, {},
                           DownloadConfig::defaultConfig(), progressHandler);
    fetchAuxFiles(repoDir);
  } else {
    logger().info("Chatterbox assets found in cache at " + repoDir.string());
  }

  // A bundle that fails to load is fetched afresh once. Only that bundle is removed for it: the
  // auxiliary files have their own recovery below, and nothing else in the folder is touched.
  std::string loading;
  auto models = ModelHub::loadWithRecovery<ChatterboxModels>(
      Repo::chatterbox, base, Names::requiredModels(), std::nullopt,
      DownloadConfig::defaultConfig(), progressHandler,
      [&] {
        const auto bundle = [&](const std::string& name) {
          // Recorded before the load starts, so that if it throws, the last lambda names exactly
          // the failing bundle. A failure in the flow model leaves flowFile here, and prefill and
          // decode stay on disk. Running the lambda again starts from an empty set and reloads all
          // four.
          loading = name;
          return ModelLoading::load(repoDir / name, coreml::MLComputeUnits::cpuAndGPU);
        };
        ChatterboxModels loaded;
        loaded.prefill = bundle(Names::prefillFile);
        loaded.decode = bundle(Names::decodeFile);
        loaded.flow = bundle(Names::flowFile);
        loaded.vocoder = bundle(Names::vocoderFile);
        return loaded;
      },
      [&] { return std::vector<std::string>{loading}; });

  AuxAssets aux;
  try {
    aux = loadAuxAssets(repoDir);
  } catch (const std::exception& error) {
    // Tested before anything is deleted: offline, removed files could not be fetched again.
    if (ModelHub::offlineMode()) {
      logger().warning("Offline mode: aux assets failed to load and re-fetch blocked. " +
                       errorDescription(error));
      throw;
    }
    // A cancelled load says nothing about the files, so they are kept and the cancellation passes
    // on.
    if (RetryPolicy::isCancellation(std::current_exception())) throw;
    logger().warning("Aux assets failed to load (" + errorDescription(error) + "); re-fetching");
    // The whole auxiliary group is removed because the exception does not identify a file, and a
    // failed cross-check can involve two of them.
    for (const auto& name : Names::auxFiles()) {
      try {
        FileManager::removeItemIfExists(repoDir / name);
      } catch (...) {
        // A file that cannot be removed is fetched over below or fails the second load.
      }
    }
    fetchAuxFiles(repoDir);
    // This runs inside the handler, outside the try, so a second failure leaves load as an
    // exception instead of starting another round.
    aux = loadAuxAssets(repoDir);
  }
  models.tokenizer = std::move(aux.tokenizer);
  models.tables = std::move(aux.tables);
  models.voice = std::move(aux.voice);
  models.repoDir = repoDir;
  return models;
}

}  // namespace drovan
