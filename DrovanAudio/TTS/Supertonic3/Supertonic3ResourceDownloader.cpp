/*
 * Locates the model folder and fetches what it lacks. The models and the voices follow the same
 * pattern: work out the local path, return it if the files are there, otherwise download and turn
 * failures into this module's error type. Models are checked as a set that depends on the
 * vector-estimator variant, while a voice is a single file in the same repository folder. Loading
 * a voice style goes through the voice download first, so it also works when nothing has been
 * fetched yet.
 */
#include "TTS/Supertonic3/Supertonic3ResourceDownloader.h"

#include <exception>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "Shared/ModelHub/RetryPolicy.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "TTS/Supertonic3/Supertonic3VoiceStyle.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace {

using Downloader = Supertonic3ResourceDownloader;
using foundation::FileManager;

const AppLogger& logger() {
  static const AppLogger instance(Downloader::logCategory);
  return instance;
}

}  // namespace

Downloader::Path Downloader::baseFolder(const Directory& directory) {
  // A folder given by the caller is used as it is; just the default root is created when absent.
  if (directory) return *directory;
  const auto folder = ModelLocations::synthesisModelsRoot();
  if (!FileManager::itemExists(folder)) FileManager::createDirectory(folder, true);
  return folder;
}

Downloader::Path Downloader::repositoryFolder(const Directory& directory) {
  return baseFolder(directory) / Repo(Repo::supertonic3).folderName();
}

Downloader::Path Downloader::ensureModels(const Directory& directory,
                                          const std::optional<std::string>& veVariant,
                                          const DownloadProgressHandler& progressHandler) {
  const auto base = baseFolder(directory);
  // Kept apart from base because the download below is given the parent folder, while the
  // completeness check and the result need the repository folder inside it.
  const auto repository = base / Repo(Repo::supertonic3).folderName();
  // A bundle counts only when complete: a cut download leaves one that is not.
  const bool complete =
      ModelHub::missingModels(ModelNames::Supertonic3::requiredFiles(veVariant), repository)
          .empty();
  // On this path the progress handler is not called.
  if (complete) {
    logger().info("Supertonic-3 assets found in cache at " + repository.string());
    return repository;
  }
  logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
  try {
    ModelHub::downloadRepo(Repo::supertonic3, base, veVariant, {}, DownloadConfig::defaultConfig(),
                           progressHandler);
  } catch (...) {
    // Has to stay inside the handler: it is passed no exception and works on the one in flight.
    RetryPolicy::rethrowAs<Supertonic3Error>();
  }
  return repository;
}

Downloader::Path Downloader::downloadVoiceStyle(Supertonic3Voice voice, const Directory& directory,
                                                const DownloadProgressHandler& progressHandler) {
  const auto repository = repositoryFolder(directory);
  const std::string raw(Supertonic3Voices::rawValue(voice));
  const std::string relative = Supertonic3Voices::fileName(voice);
  const auto file = repository / relative;
  // Presence is enough here; the content is not looked at until the style is loaded.
  if (FileManager::itemExists(file)) {
    logger().info("Supertonic-3 voice " + raw + " found in cache");
    return file;
  }
  logger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
  try {
    // Unlike the model download, this one is given the repository folder itself. The filter
    // returns true for paths to leave out, so of the voices folder just the requested file is
    // fetched.
    ModelHub::download(Repo::supertonic3, "voice_styles", repository,
                       DownloadConfig::defaultConfig(), progressHandler,
                       [&](const std::string& path) { return path != relative; });
  } catch (...) {
    RetryPolicy::rethrowAs<Supertonic3Error>("voice " + raw + ": ");
  }
  // If the filter matched no file, the download could end without an error, so the result is
  // checked before its path is handed out.
  if (!FileManager::itemExists(file))
    throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
  return file;
}

Supertonic3VoiceStyle Downloader::loadVoiceStyle(Supertonic3Voice voice, const Directory& directory,
                                                 const DownloadProgressHandler& progressHandler) {
  // Errors from parsing the style pass through unchanged, as only the download step converts them.
  return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

}  // namespace drovan
