#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/G2P/EnglishFrontEndDownloads.h"
#include "TTS/Kokoro/KokoroAneVariant.h"

namespace drovan {

// Makes sure the Kokoro synthesizer's files are in the local model cache and fetches what is
// missing from the model hub at revision "main": the stage models of a variant, voices, and
// the data of the language front ends.
//
//   auto repo = KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::mandarin, {});
//   auto voice = KokoroAneResourceDownloader::ensureVoicePack("zf_001", repo,
//                                                             KokoroAneVariant::mandarin);
//   auto g2p = KokoroAneResourceDownloader::ensureMandarinG2P(repo);  // "g2p" folder
//
// Folders: the models directory is the caller's, or the synthesis cache's "Models"; a
// variant's repository folder lies below it ("kokoro-82m-coreml/ANE", "…/ANE-zh",
// "…/ANE-ja"; Spanish and French share the English one), the lexicon caches and the neural
// G2P bundles in its "kokoro" folder.
//
// Every operation is static, blocking and safe to call from any thread; nothing is shared
// but the hub client's session. Files are written atomically, so concurrent calls for the
// same missing file may both fetch it and readers never see half a file. Repository
// downloads honour the calling task's cancellation (dispatch::Task).
//
// Offline mode (ModelHub::offlineMode) sends nothing: a fetch that reports its own errors
// throws DownloadError networkDisabled; the operations that never throw log and return none.
//
// Required assets throw (the hub client's, AssetDownloader's, file-system or KokoroAneError
// errors); optional ones (jieba tables, g2pW files, English lexicon) log and return none.
class KokoroAneResourceDownloader {
 public:
  using Path = std::filesystem::path;
  using Directory = std::optional<Path>;
  // Checks one cached Japanese dictionary file by its name; throws when it is not acceptable.
  using JapaneseAssetValidator = std::function<void(const Path& file, const std::string& name)>;

  static constexpr const char* modelsSubdirectory = "Models";
  static constexpr const char* logCategory = EnglishFrontEndDownloads::kokoroLogCategory;
  static constexpr std::size_t voicePackBytes = 522240;

  // The given directory, or the synthesis cache's "Models" folder (its error is thrown).
  static Path modelsDirectory(const Directory& directory);

  // The variant's repository folder with its required names, after the cache migration.
  static Path ensureModels(KokoroAneVariant variant, const Directory& directory,
                           const DownloadProgressHandler& progressHandler = {});
  // One voice's binary file in a repository folder; English, Spanish and French voices are
  // converted from the hub's JSON form when the binary one is unavailable.
  static Path ensureVoicePack(const std::string& voice, const Path& repoDirectory,
                              KokoroAneVariant variant);

  // ---- Front-end data ----
  // The Mandarin repository folder's "g2p" folder with both pinyin tables.
  static Path ensureMandarinG2P(const Path& repoDirectory,
                                const DownloadProgressHandler& progressHandler = {});
  // The "g2p" folder with the three jieba tables, or none.
  static std::optional<Path> ensureMandarinJiebaHmm(const Path& repoDirectory);
  // The "g2pw" folder with "vocab.txt", "POLYPHONIC_CHARS.txt" and the model bundle, or none.
  static std::optional<Path> ensureMandarinG2pw(const Path& repoDirectory);
  // The Japanese repository folder's "g2p" folder with the five dictionary files; a cached
  // file the validator rejects is deleted and fetched again.
  static Path ensureJapaneseG2P(const Path& repoDirectory, const JapaneseAssetValidator& validate);
  // "kokoro/<fileName>" under the models directory.
  static Path ensureLexiconCache(const std::string& fileName, const Directory& directory);
  // The "kokoro" folder holding "gb_lexicon_cache.json" or "us_lexicon_cache.json", or none.
  // This and downloadG2PAssets are the shared EnglishFrontEndDownloads, logged here.
  static std::optional<Path> ensureEnglishLexicon(const Directory& directory, bool british);
  static void ensureMultilingualG2PAssets(const Directory& directory,
                                          const DownloadProgressHandler& progressHandler = {});
  // The shared English G2P bundles; ensureG2PAssets is the public entry of the same work.
  static void downloadG2PAssets(const Directory& directory,
                                const DownloadProgressHandler& progressHandler = {});
  static void ensureG2PAssets(const Directory& directory,
                              const DownloadProgressHandler& progressHandler = {});

  KokoroAneResourceDownloader() = delete;
};

}  // namespace drovan
