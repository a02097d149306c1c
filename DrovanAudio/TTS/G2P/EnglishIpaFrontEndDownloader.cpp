/*
 * Settles a base folder, looks at what is already on disk and goes to the hub only for what is
 * absent, so a repeated call costs little more than a file check. The two ensure steps share
 * nothing but that folder and can run in either order.
 */
#include "TTS/G2P/EnglishIpaFrontEndDownloader.h"

#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "Shared/ModelHub/RetryPolicy.h"
#include "TTS/G2P/EnglishFrontEndAssets.h"
#include "TTS/Shared/TTSError.h"
#include "foundation/FileManager.h"

namespace drovan {

using foundation::FileManager;

EnglishIpaFrontEndDownloader::Path EnglishIpaFrontEndDownloader::baseFolder(
    const Directory& directory) {
  return directory ? *directory : ModelLocations::ensureSynthesisModelsRoot();
}

void EnglishIpaFrontEndDownloader::ensureG2PAssets(const Directory& directory,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const std::string& category) {
  const auto base = baseFolder(directory);
  if (EnglishFrontEndAssets::g2pAssetsPresent(base)) return;
  AppLogger(category).info(
      "Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
  try {
    // Only the fetch sits in the try block, so an error from the folder or presence checks keeps
    // its own type.
    EnglishFrontEndAssets::fetchG2PAssets(base, progressHandler);
  } catch (...) {
    RetryPolicy::rethrowAs<TTSError>("kokoro G2P assets: ");
  }
}

EnglishIpaFrontEndDownloader::Path EnglishIpaFrontEndDownloader::ensureLexiconCache(
    const Directory& directory, const std::string& category) {
  const auto base = baseFolder(directory);
  const auto folder = EnglishFrontEndAssets::kokoroFolder(base);
  // Made before the lookup, so the returned folder exists even when the cache file still has to be
  // fetched into it.
  FileManager::createDirectory(folder, true);
  if (FileManager::itemExists(folder / lexiconFileName)) return folder;
  try {
    EnglishFrontEndAssets::fetchLexiconCache(base, lexiconFileName, category);
  } catch (...) {
    RetryPolicy::rethrowAs<TTSError>(std::string(lexiconFileName) + ": ");
  }
  return folder;
}

}  // namespace drovan
