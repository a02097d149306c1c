/*
 * Adds the choice of folder, the log lines and the handling of failures to the fetches of
 * EnglishFrontEndAssets. A failed G2P download reaches the caller as an exception, while a failed
 * lexicon fetch becomes an empty result.
 */
#include "TTS/G2P/EnglishFrontEndDownloads.h"

#include <exception>

#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/HubLog.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "TTS/G2P/EnglishFrontEndAssets.h"
#include "platform/Error.h"

namespace drovan::EnglishFrontEndDownloads {

Path modelsDirectory(const Directory& directory) {
  return directory ? *directory : ModelLocations::synthesisModelsRoot();
}

void ensureG2PAssets(const Directory& directory, const std::string& logCategory,
                     const DownloadProgressHandler& progressHandler) {
  const auto models = modelsDirectory(directory);
  // Returns before the log line, so a run with all files present logs nothing here.
  if (EnglishFrontEndAssets::g2pAssetsPresent(models)) return;
  hubLog(HubLogLevel::info, logCategory,
         "Downloading shared kokoro G2P assets from HuggingFace...");
  EnglishFrontEndAssets::fetchG2PAssets(models, progressHandler);
}

std::optional<Path> ensureEnglishLexicon(const Directory& directory, bool british,
                                         const std::string& logCategory) {
  // The folder is resolved inside the try, so an error from the cache root also ends as the
  // warning.
  try {
    const auto file = EnglishFrontEndAssets::fetchLexiconCache(
        modelsDirectory(directory), british ? "gb_lexicon_cache.json" : "us_lexicon_cache.json",
        logCategory);
    return file.parent_path();
  } catch (const std::exception& error) {
    // The bare throw passes the cancellation on with its original type.
    if (platform::isCancellation(error)) throw;
    hubLog(HubLogLevel::warning, logCategory,
           "English lexicon cache unavailable (" + errorDescription(error) +
               ") \u2014 falling back to BART G2P only");
    return std::nullopt;
  }
}

}  // namespace drovan::EnglishFrontEndDownloads
