/*
 * Puts the engine's files on disk, checking the cache before going to the hub. Front-end files are
 * delegated to the shared downloader with this engine's log category, and its errors are
 * translated on the way out. The default bundles and the token buckets are fetched here from one
 * repository into one engine folder. ensureDefaultModels() derives that folder from the base and
 * returns it, and ensureBucket() takes it back and works out the base again.
 */
#include "TTS/StyleTTS2/StyleTTS2ResourceDownloader.h"

#include <exception>
#include <string>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/RetryPolicy.h"
#include "TTS/Shared/TTSError.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"

namespace drovan {

namespace {

using Downloader = StyleTTS2ResourceDownloader;

const AppLogger& logger() {
  static const AppLogger instance(Downloader::logCategory);
  return instance;
}

// The front-end files are the shared downloader's; its TTSError downloadFailed becomes the
// engine's with the same text.
template <class Fetch>
auto engineDownload(Fetch&& fetch) {
  try {
    // The deduced return type lets one wrapper serve both a fetch that returns a path and one that
    // returns nothing. Exceptions other than TTSError pass through untouched.
    return fetch();
  } catch (const TTSError& error) {
    throw StyleTTS2Error::downloadFailed(error.detail());
  }
}

}  // namespace

Downloader::Path Downloader::baseFolder(const Directory& directory) {
  return EnglishIpaFrontEndDownloader::baseFolder(directory);
}

void Downloader::ensureG2PAssets(const Directory& directory,
                                 const DownloadProgressHandler& progressHandler) {
  engineDownload([&] {
    EnglishIpaFrontEndDownloader::ensureG2PAssets(directory, progressHandler, logCategory);
  });
}

Downloader::Path Downloader::ensureLexiconCache(const Directory& directory) {
  return engineDownload(
      [&] { return EnglishIpaFrontEndDownloader::ensureLexiconCache(directory, logCategory); });
}

Downloader::Path Downloader::ensureDefaultModels(const Directory& directory,
                                                 const DownloadProgressHandler& progressHandler) {
  const auto base = baseFolder(directory);
  // The same folder name is stripped off again in ensureBucket(), so the two must agree on the
  // layout base / folderName().
  const auto engine = base / Repo(Repo::styletts2).folderName();
  // A bundle counts only when complete: a cut download leaves one that is not.
  if (ModelHub::missingModels(ModelNames::StyleTTS2::requiredModels(), engine).empty()) {
    logger().info("StyleTTS2 default models found in cache at " + engine.string());
    return engine;
  }
  logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
  try {
    ModelHub::downloadRepo(Repo::styletts2, base, std::nullopt, {}, DownloadConfig::defaultConfig(),
                           progressHandler);
  } catch (...) {
    // Takes no exception argument, so it has to be called inside the handler, where the current
    // exception is still available.
    RetryPolicy::rethrowAs<StyleTTS2Error>();
  }
  return engine;
}

void Downloader::ensureBucket(int t, const Path& repoDirectory) {
  const auto names = ModelNames::StyleTTS2::bucketModels(t);
  // An empty list marks a size without bundles. It must be refused here, since nothing would be
  // counted as missing below and the call would look like a success.
  if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
  const auto missing = ModelHub::missingModels(names, repoDirectory).size();
  if (missing == 0) return;
  const std::string size = std::to_string(t);
  logger().info("Fetching StyleTTS2 bucket T=" + size + " (" + std::to_string(missing) +
                " bundles)");
  // The download's base is the engine folder less one component per part of "styletts2".
  Path base = repoDirectory.has_filename() ? repoDirectory : repoDirectory.parent_path();
  // For "/cache/Models/styletts2" one step gives "/cache/Models". A path ending in a slash has no
  // filename, so the line above first drops the slash; otherwise the first step would remove only
  // that. Passing the engine folder itself as base would nest a second "styletts2" inside it.
  for (const auto& part : Path(Repo(Repo::styletts2).folderName())) {
    (void)part;
    base = base.parent_path();
  }
  try {
    // The third argument narrows the download to one bucket, "t128" for t = 128, where
    // ensureDefaultModels() passes nullopt.
    ModelHub::downloadRepo(Repo::styletts2, base, "t" + size, {}, DownloadConfig::defaultConfig(),
                           {});
  } catch (...) {
    RetryPolicy::rethrowAs<StyleTTS2Error>("bucket T=" + size + " \u2014 ");
  }
}

}  // namespace drovan
