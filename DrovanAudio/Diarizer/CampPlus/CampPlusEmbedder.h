#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Diarizer/CampPlus/CampPlusModels.h"

namespace drovan {

// One L2-normalised speaker embedding per utterance with the CAM++ models; compare two with
// cosine(). The embed operations are serialized per embedder. Errors:
// ASRError.processingFailed for missing or malformed model outputs; Core ML and audio
// conversion errors pass through.
class CampPlusEmbedder {
 public:
  // Length of the published model's embeddings (the embedder returns what the model gives).
  static constexpr int embeddingDim = 192;

  explicit CampPlusEmbedder(CampPlusModels models);
  static std::unique_ptr<CampPlusEmbedder> load(
      const DownloadProgressHandler& progressHandler = {});

  // The file decoded and converted to 16 kHz mono.
  std::vector<float> embed(const std::filesystem::path& audioURL);
  // 16 kHz mono samples in [-1, 1], in one model call.
  std::vector<float> embed(std::span<const float> audio);

  // The dot product over the common length; 0 when the first is empty.
  static float cosine(std::span<const float> a, std::span<const float> b);

  const CampPlusModels models;

 private:
  std::mutex mutex_;
};

}  // namespace drovan
