/*
 * Finds and fetches the shared files of the English front end below one folder, which kokoroFolder
 * derives from the models root. For the G2P bundles, checking and downloading are separate calls
 * and the caller joins them; the lexicon fetch does both itself.
 */
#include "TTS/G2P/EnglishFrontEndAssets.h"

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/AssetDownloader.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "foundation/FileManager.h"

namespace drovan::EnglishFrontEndAssets {

using foundation::FileManager;

Path kokoroFolder(const Path& models) { return models / Repo(Repo::kokoro).folderName(); }

bool g2pAssetsPresent(const Path& models) {
  const auto folder = kokoroFolder(models);
  for (const auto& name : ModelNames::G2P::requiredModels()) {
    // Only existence is tested, not content, and the first missing name settles the answer.
    if (!FileManager::itemExists(folder / name)) return false;
  }
  return true;
}

void fetchG2PAssets(const Path& models, const DownloadProgressHandler& progressHandler) {
  ModelHub::downloadRepo(Repo::kokoro, models, std::string("g2p-only"), {},
                         DownloadConfig::defaultConfig(), progressHandler);
}

Path fetchLexiconCache(const Path& models, const std::string& fileName,
                       const std::string& logCategory) {
  const auto folder = kokoroFolder(models);
  FileManager::createDirectory(folder, true);
  const auto destination = folder / fileName;
  // Tested before the offline check, so a file already on disk is returned without a network.
  if (FileManager::itemExists(destination)) return destination;
  // The folder has been created by now, so it remains even when this throws.
  if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("ensure(" + fileName + ")");
  const auto url = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), fileName, "main");
  return AssetDownloader::ensure(
      {fileName, url, destination, true,
       AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)},
      ModelHub::session(), logCategory);
}

}  // namespace drovan::EnglishFrontEndAssets
