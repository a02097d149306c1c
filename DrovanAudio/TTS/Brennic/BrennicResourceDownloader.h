#pragma once

#include <filesystem>
#include <optional>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/Brennic/BrennicConstants.h"

namespace drovan {

// Makes sure the nine compiled model folders of a Brennic variant (the encoder and one
// synthesizer per frame bucket) are in the model cache, fetching the variant's folder of the
// hub repository "DrovanInference/brennic-v2-coreml" when any of them is missing.
//
//   auto folder = BrennicResourceDownloader::ensureModels(BrennicVariant::nano, std::nullopt);
//   // <cache>/Models/brennic-v2-coreml/nano
//
// The base folder is the caller's `directory`, or "Models" in the synthesis cache (created
// when missing; a file-system failure there passes through unchanged). When every name is
// present nothing is sent. A failed download becomes BrennicError downloadFailed; a
// cancellation passes through. Static, blocking and safe on any thread.
struct BrennicResourceDownloader {
  using Path = std::filesystem::path;

  static constexpr const char* logCategory = "BrennicResourceDownloader";

  // The variant's local folder.
  static Path ensureModels(BrennicVariant variant, const std::optional<Path>& directory,
                           const DownloadProgressHandler& progressHandler = {});

  BrennicResourceDownloader() = delete;
};

}  // namespace drovan
