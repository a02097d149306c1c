/*
 * Resolves a variant's model folder and downloads the repository only when a required model is
 * missing from it. The path returned is the same in both cases, and the progress handler is used
 * only for a download.
 */
#include "TTS/Brennic/BrennicResourceDownloader.h"

#include <exception>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "Shared/ModelHub/RetryPolicy.h"
#include "TTS/Brennic/BrennicError.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace {

using foundation::FileManager;

const AppLogger& logger() {
  static const AppLogger instance(BrennicResourceDownloader::logCategory);
  return instance;
}

}  // namespace

BrennicResourceDownloader::Path BrennicResourceDownloader::ensureModels(
    BrennicVariant variant, const std::optional<Path>& directory,
    const DownloadProgressHandler& progressHandler) {
  const Path base = directory ? *directory : ModelLocations::ensureSynthesisModelsRoot();
  const Repo repo = variant.repo();
  const Path folder = base / repo.folderName();
  const std::string raw = variant.rawValue();

  // A bundle counts only when complete: a cut download leaves one that is not.
  const bool complete =
      ModelHub::missingModels(ModelNames::Brennic::requiredModels(), folder).empty();
  if (complete) {
    logger().info("Brennic " + raw + " models found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading Brennic " + raw + " CoreML models from HuggingFace\u2026");
  try {
    // downloadRepo gets `base`, while the check above and the result use `folder`, so the hub must
    // place the files under repo.folderName().
    ModelHub::downloadRepo(repo, base, std::nullopt, {}, DownloadConfig::defaultConfig(),
                           progressHandler);
  } catch (...) {
    RetryPolicy::rethrowAs<BrennicError>();
  }
  // The bundle is not checked again after a download; BrennicModelStore::loadModel reports a
  // folder that is still absent by its name.
  return folder;
}

}  // namespace drovan
