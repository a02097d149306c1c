#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Shared/ModelHub/DownloadProgress.h"

namespace drovan {

// Makes sure the files of the English IPA front end (TTS/G2P/EnglishIpaPhonemizer) are in the
// model cache and fetches what is missing from the hub: the English G2P bundles and the US
// lexicon cache, both in the base folder's "kokoro" (shared with the Kokoro front end).
//
//   EnglishIpaFrontEndDownloader::ensureG2PAssets(directory);
//   auto kokoro = EnglishIpaFrontEndDownloader::ensureLexiconCache(directory);
//   // kokoro / EnglishIpaFrontEndDownloader::lexiconFileName
//
// The base folder is the caller's, or "Models" in the synthesis cache (created when missing;
// a file-system failure there passes through unchanged). Failed fetches become TTSError
// downloadFailed ("kokoro G2P assets: …", "us_lexicon_cache.json: …"); a cancellation passes
// through; the lexicon's folder is made first, its file-system errors unchanged. Offline
// (ModelHub::offlineMode) nothing is sent. The log lines go to `category`, so a synthesizer
// keeps its own. Static, blocking and safe on any thread; two calls may fetch the same files
// at once.
struct EnglishIpaFrontEndDownloader {
  using Path = std::filesystem::path;
  using Directory = std::optional<Path>;

  static constexpr const char* logCategory = "EnglishIpaFrontEndDownloader";
  // The category these fetches have always been logged under, StyleTTS2's downloader's:
  // Brennic, which fetches the same files for the same front end, logs them there too.
  static constexpr const char* styleTTS2LogCategory = "StyleTTS2ResourceDownloader";
  static constexpr const char* lexiconFileName = "us_lexicon_cache.json";

  static void ensureG2PAssets(const Directory& directory,
                              const DownloadProgressHandler& progressHandler = {},
                              const std::string& category = logCategory);
  // The "kokoro" folder holding "us_lexicon_cache.json".
  static Path ensureLexiconCache(const Directory& directory,
                                 const std::string& category = logCategory);

  // The caller's folder, or the synthesis cache's "Models" (created when missing).
  static Path baseFolder(const Directory& directory);

  EnglishIpaFrontEndDownloader() = delete;
};

}  // namespace drovan
