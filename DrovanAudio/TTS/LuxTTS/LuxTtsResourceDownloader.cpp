/*
 * Resolves the folder of one LuxTTS build and downloads the build only when a required file is
 * missing. The models root is chosen first, the repository folder is derived from it, and that
 * same folder is returned whether the files were cached or just fetched. No state is kept between
 * calls apart from the logger.
 */
#include "TTS/LuxTTS/LuxTtsResourceDownloader.h"

#include <exception>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "Shared/ModelHub/RetryPolicy.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

using foundation::FileManager;

const AppLogger& logger() {
  static const AppLogger instance(LuxTtsResourceDownloader::logCategory);
  return instance;
}

}  // namespace

LuxTtsResourceDownloader::Path LuxTtsResourceDownloader::ensureModels(
    const std::optional<Path>& directory, const std::string& variant,
    const DownloadProgressHandler& progressHandler) {
  Path base;
  if (directory) {
    base = *directory;
  } else {
    base = ModelLocations::synthesisModelsRoot();
    // Only the default root is created here; a directory supplied by the caller is used as given.
    if (!FileManager::itemExists(base)) FileManager::createDirectory(base, true);
  }
  const Repo repo = Repo::luxtts;
  const Path folder = base / repo.folderName();

  // A bundle counts only when complete: a cut download leaves one that is not.
  const bool complete =
      ModelHub::missingModels(ModelNames::LuxTts::requiredFiles(variant), folder).empty();
  if (complete) {
    logger().info("LuxTTS assets found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading LuxTTS CoreML assets (" + variant + "/) from HuggingFace\u2026");
  try {
    ModelHub::downloadRepo(repo, base, variant, {}, DownloadConfig::defaultConfig(),
                           progressHandler);
  } catch (...) {
    // Takes no argument and works on the exception in flight, so it must be called inside this
    // handler.
    RetryPolicy::rethrowAs<LuxTtsError>();
  }
  return folder;
}

}  // namespace drovan
