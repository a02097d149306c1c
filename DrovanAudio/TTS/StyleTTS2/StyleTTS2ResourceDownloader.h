#pragma once

#include <filesystem>
#include <optional>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/G2P/EnglishIpaFrontEndDownloader.h"

namespace drovan {

// Makes sure the files of the StyleTTS2 engine are in the model cache and fetches what is
// missing from the hub: the English G2P bundles and the US lexicon cache (the English IPA
// front end's, fetched by TTS/G2P/EnglishIpaFrontEndDownloader under this category, in
// the base folder's "kokoro"), the eight default bundles and the two bundles of a token
// bucket (in "styletts2").
//
//   auto repo = StyleTTS2ResourceDownloader::ensureDefaultModels(std::nullopt);
//   StyleTTS2ResourceDownloader::ensureBucket(128, repo);
//   auto kokoro = StyleTTS2ResourceDownloader::ensureLexiconCache(std::nullopt);
//
// The base folder is the caller's, or "Models" in the synthesis cache (created when
// missing). Failed fetches become StyleTTS2Error downloadFailed ("kokoro G2P assets: …",
// "us_lexicon_cache.json: …", "bucket T=128 — …", or the bare error for the default bundles);
// a cancellation passes through, and file-system errors are thrown unchanged. Offline
// (ModelHub::offlineMode) nothing is sent. Static, blocking and safe on any thread; two
// calls may fetch the same files at once.
struct StyleTTS2ResourceDownloader {
  using Path = std::filesystem::path;
  using Directory = std::optional<Path>;

  static constexpr const char* logCategory = EnglishIpaFrontEndDownloader::styleTTS2LogCategory;
  static constexpr const char* lexiconFileName = EnglishIpaFrontEndDownloader::lexiconFileName;

  static void ensureG2PAssets(const Directory& directory,
                              const DownloadProgressHandler& progressHandler = {});
  // The "kokoro" folder holding "us_lexicon_cache.json".
  static Path ensureLexiconCache(const Directory& directory);
  // The engine's folder base / "styletts2" with the eight default bundles.
  static Path ensureDefaultModels(const Directory& directory,
                                  const DownloadProgressHandler& progressHandler = {});
  // Both bundles of bucket `t` (64, 128 or 256) in the engine's folder `repoDirectory`;
  // any other size is noBucketAvailable.
  static void ensureBucket(int t, const Path& repoDirectory);

  // The caller's folder, or the synthesis cache's "Models" (created when missing).
  static Path baseFolder(const Directory& directory);

  StyleTTS2ResourceDownloader() = delete;
};

}  // namespace drovan
