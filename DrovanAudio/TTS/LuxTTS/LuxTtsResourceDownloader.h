#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Shared/ModelHub/DownloadProgress.h"

namespace drovan {

// Makes sure the files of one LuxTTS build ("gpu" or "ane": its text encoder and flow
// decoder, the two vocoders, "tokens.txt" and "config.json") are in the model cache,
// fetching them from the hub repository "DrovanInference/luxtts-coreml" when any is missing.
//
//   auto folder = LuxTtsResourceDownloader::ensureModels(std::nullopt, "gpu");
//   // <cache>/Models/luxtts
//
// The models root is the caller's `directory`, or "Models" in the synthesis cache (created
// when missing; a file-system failure there passes through unchanged). When every path is
// present nothing is sent. A failed download becomes LuxTtsError downloadFailed; a
// cancellation passes through. Static, blocking and safe on any thread.
struct LuxTtsResourceDownloader {
  using Path = std::filesystem::path;

  static constexpr const char* logCategory = "LuxTtsResourceDownloader";

  // The local repository folder.
  static Path ensureModels(const std::optional<Path>& directory, const std::string& variant,
                           const DownloadProgressHandler& progressHandler = {});

  LuxTtsResourceDownloader() = delete;
};

}  // namespace drovan
