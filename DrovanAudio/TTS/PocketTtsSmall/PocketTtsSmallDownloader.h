#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallModel.h"

namespace drovan {

// Makes sure a compact pack is in the synthesis cache, fetching its folder of the hub
// repository "DrovanInference/pocket-tts-coreml" when anything it needs is missing.
//
//   auto folder = PocketTtsSmallDownloader::ensurePack(PocketTtsSmallModel::english2m, {});
//
// The pack lies at <directory or the synthesis cache>/"Models"/"pocket-tts"/<repoSubdirectory>.
// It counts as cached when every required file exists and both compiled bundles are complete
// (a bundle an interrupted download left with partial files is fetched again, resuming).
// Static, blocking and safe on any thread; cancellation follows the calling task's token.
// Hub errors pass through unchanged.
class PocketTtsSmallDownloader {
 public:
  using Path = std::filesystem::path;

  static constexpr const char* logCategory = "PocketTtsSmallDownloader";

  static Path ensurePack(PocketTtsSmallModel model, const std::optional<Path>& directory,
                         const DownloadProgressHandler& progressHandler = {});

  // The files a pack folder must hold, in the order they are checked.
  static std::vector<std::string> requiredFiles(PocketTtsSmallModel model);
  // The hub download filter: true for what a pack does not need (.DS_Store, WAV files,
  // packages, bundles other than the two it loads, "constants" folders, "manifest.json").
  static bool shouldSkipRemoteFile(const std::string& path);

  PocketTtsSmallDownloader() = delete;
};

}  // namespace drovan
