#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/Supertonic3/Supertonic3Voice.h"

namespace drovan {

struct Supertonic3VoiceStyle;

// Makes sure the Supertonic 3 model files are in the model cache, fetching what is missing from
// the hub repository "DrovanInference/supertonic-3-coreml", and fetches single voice-style
// files on demand.
//
//   auto repo = Supertonic3ResourceDownloader::ensureModels(std::nullopt, "ane-int4");
//   auto style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, std::nullopt);
//
// The repository folder is the base folder (the caller's, or "Models" in the synthesis cache,
// created when missing) joined with "supertonic-3". Hub failures become Supertonic3Error
// downloadFailed; a cancellation passes through. Static, blocking and safe on any thread; two
// calls may fetch the same files at once.
struct Supertonic3ResourceDownloader {
  using Path = std::filesystem::path;
  using Directory = std::optional<Path>;

  static constexpr const char* logCategory = "Supertonic3ResourceDownloader";

  // The repository folder, holding every file of ModelNames::Supertonic3::requiredFiles for
  // the variant (a Supertonic3VectorEstimator::variant()).
  static Path ensureModels(const Directory& directory, const std::optional<std::string>& veVariant,
                           const DownloadProgressHandler& progressHandler = {});
  // The voice's file "voice_styles/<raw>.json" in the repository folder.
  static Path downloadVoiceStyle(Supertonic3Voice voice, const Directory& directory,
                                 const DownloadProgressHandler& progressHandler = {});
  static Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const Directory& directory,
                                              const DownloadProgressHandler& progressHandler = {});

  // ---- Steps ----
  static Path baseFolder(const Directory& directory);
  static Path repositoryFolder(const Directory& directory);

  Supertonic3ResourceDownloader() = delete;
};

}  // namespace drovan
