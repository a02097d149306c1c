#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "Shared/Catalogue/PocketTtsModelPlacement.h"
#include "Shared/Catalogue/PocketTtsPrecision.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/PocketTTS/PocketTtsLanguage.h"
#include "TTS/PocketTTS/PocketTtsVoiceData.h"

namespace drovan {

// Makes sure a PocketTTS language pack is in the synthesis cache, fetching what is missing
// from the hub repository "DrovanInference/pocket-tts-coreml", and answers with the folders
// to load from.
//
//   auto root = PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage::german, {},
//                                                         PocketTtsPrecision::fp16,
//                                                         PocketTtsModelPlacement::gpu);
//   auto voice = PocketTtsResourceDownloader::ensureVoice("alba", PocketTtsLanguage::german, root);
//
// Layout below the cache root (the caller's directory, or the synthesis cache): "Models" /
// "pocket-tts" is the repository folder, each pack lies in its repoSubdirectory, the shared
// encoder "mimi_encoderv2.mlmodelc" and "encoder_recover_pinv.bin" at the repository top.
//
// A pack counts as cached when the hub client finds every required entry present and
// complete (a bundle with partial files or without compiled data is fetched again, resuming).
// Single files (the begin-of-voice embedding, the speaker projection, the reprojection matrix,
// voices) take one GET each and are written atomically, only when their contents are what
// their readers accept. Offline (ModelHub::offlineMode) nothing is sent: downloads and
// single-file fetches fail with DownloadError networkDisabled, and the optional files are
// skipped with their usual log line.
//
// Every operation is static, blocking and safe on any thread; cancellation follows the
// calling task's token (dispatch::Task).
class PocketTtsResourceDownloader {
 public:
  using Path = std::filesystem::path;
  using Directory = std::optional<Path>;
  using NameSet = std::set<std::string>;

  static constexpr const char* logCategory = "PocketTtsResourceDownloader";
  static constexpr const char* repositoryFolderName = "pocket-tts";
  static constexpr const char* sharedEncoderName = "mimi_encoderv2.mlmodelc";
  static constexpr const char* packEncoderName = "mimi_encoderv3.mlmodelc";
  static constexpr const char* reprojectionName = "encoder_recover_pinv.bin";
  static constexpr std::size_t projectionBytes = 131072;

  // The language root, holding the placement's required entries.
  static Path ensureModels(PocketTtsLanguage language, const Directory& directory,
                           PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                           const DownloadProgressHandler& progressHandler = {});
  static PocketTtsVoiceData ensureVoice(const std::string& name, PocketTtsLanguage language,
                                        const Path& languageRoot);
  // The shared encoder bundle.
  static Path ensureMimiEncoder(const Directory& directory);
  // The pack's own encoder bundle, or none (the caller falls back to the shared one). Only a
  // cancellation is thrown.
  static std::optional<Path> ensurePackMimiEncoder(PocketTtsLanguage language,
                                                   const Directory& directory);

  // ---- Steps ----
  static Path repositoryFolder(const Directory& directory);
  static bool shouldSkipPackFile(const std::string& path, const NameSet& required);
  static void removeOtherPrecisionBundle(const Path& languageRoot, PocketTtsPrecision precision);
  static void backfillBosBeforeVoice(PocketTtsLanguage language, const Path& languageRoot);
  // Never throws.
  static void backfillSpeakerProjection(PocketTtsLanguage language, const Path& languageRoot);
  static void fetchEncoderRecoverPinv(const Path& repositoryFolder);
  // Never throws.
  static void ensureEncoderRecoverPinv(const Path& repositoryFolder);

  PocketTtsResourceDownloader() = delete;
};

}  // namespace drovan
