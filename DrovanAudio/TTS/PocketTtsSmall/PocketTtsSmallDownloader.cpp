/*
 * Returns the folder of a pack in the local cache, downloading it first if it is incomplete.
 * ensurePack looks for the paths from requiredFiles and asks ModelHub about the bundles in
 * kBundles; if either check fails, it starts a download filtered by shouldSkipRemoteFile. The
 * three have to agree: a required file that the filter skips would stay absent and trigger a
 * download on every call.
 */
#include "TTS/PocketTtsSmall/PocketTtsSmallDownloader.h"

#include <algorithm>

#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

const AppLogger& logger() {
  static const AppLogger instance(PocketTtsSmallDownloader::logCategory);
  return instance;
}

const std::set<std::string> kBundles = {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc"};

}  // namespace

std::vector<std::string> PocketTtsSmallDownloader::requiredFiles(PocketTtsSmallModel model) {
  return {"pocket_state.mlmodelc/coremldata.bin",
          "pocket_state.mlmodelc/model.mil",
          "mimi_decoder.mlmodelc/coremldata.bin",
          "mimi_decoder.mlmodelc/model.mil",
          "arch.json",
          "pocket_state.json",
          "constants_bin/tokenizer.model",
          "constants_bin/text_embed_table.bin",
          "constants_bin/" + PocketTtsSmallPacks::defaultVoice(model) + ".safetensors"};
}

bool PocketTtsSmallDownloader::shouldSkipRemoteFile(const std::string& path) {
  std::vector<std::string> parts;
  // Empty components are dropped, so "a//b/" gives "a" and "b". Stepping past the end of the
  // string is what ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  const std::string last = parts.empty() ? path : parts.back();
  if (last == ".DS_Store" || last.ends_with(".wav")) return true;
  if (std::any_of(parts.begin(), parts.end(),
                  [](const std::string& part) { return part.ends_with(".mlpackage"); })) {
    return true;
  }
  const auto bundle = std::find_if(parts.begin(), parts.end(), [](const std::string& part) {
    return part.ends_with(".mlmodelc");
  });
  // Only the first bundle in the path counts: files in "mimi_decoder.mlmodelc" pass this test,
  // those of a bundle not in kBundles are skipped.
  if (bundle != parts.end() && kBundles.count(*bundle) == 0) return true;
  // Whole components are compared, so a "constants" folder is skipped while "constants_bin", which
  // holds required files, is kept.
  if (std::find(parts.begin(), parts.end(), "constants") != parts.end()) return true;
  return last == "manifest.json";
}

PocketTtsSmallDownloader::Path PocketTtsSmallDownloader::ensurePack(
    PocketTtsSmallModel model, const std::optional<Path>& directory,
    const DownloadProgressHandler& progressHandler) {
  const Path base = directory ? *directory : ModelLocations::synthesisCacheRoot();
  const Path root = base / ModelLocations::modelsFolderName / "pocket-tts";
  const auto subdirectory = PocketTtsSmallPacks::repoSubdirectory(model);
  const Path folder = root / subdirectory;
  const std::string raw(PocketTtsSmallPacks::rawValue(model));

  const auto files = requiredFiles(model);
  const bool filesPresent = std::all_of(files.begin(), files.end(), [&](const std::string& file) {
    return foundation::FileManager::itemExists(folder / file);
  });
  // Both bundles complete as well: an interrupted download leaves them with partial files.
  if (filesPresent && ModelHub::missingModels(kBundles, folder).empty()) {
    logger().info("PocketTTS " + raw + " pack found in cache");
    return folder;
  }
  logger().info("Downloading PocketTTS " + raw + " pack (" + subdirectory + ")...");
  // The download takes root and the subdirectory separately, whereas the checks above and the
  // returned path use the two joined.
  ModelHub::download(Repo::pocketTts, subdirectory, root, DownloadConfig::defaultConfig(),
                     progressHandler, shouldSkipRemoteFile);
  return folder;
}

}  // namespace drovan
