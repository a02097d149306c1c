#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/OfflineDiarizerModels.h"
#include "Diarizer/Offline/OfflineEmbeddingExtractor.h"

namespace drovan {

// Embeds caller-named spans with the offline models; calls are serialized and share one
// extractor, made by the first call. The manager makes a new one for new models.
class OfflineSpanEmbedder {
 public:
  OfflineSpanEmbedder(OfflineDiarizerModels models, OfflineDiarizerConfig config)
      : models_(std::move(models)), config_(std::move(config)) {}

  std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                             const std::vector<std::pair<double, double>>& spans);
  bool hasExtractor() const {
    std::lock_guard lock(mutex_);
    return extractor_.has_value();
  }

 private:
  OfflineDiarizerModels models_;
  OfflineDiarizerConfig config_;
  std::optional<OfflineEmbeddingExtractor> extractor_;
  mutable std::mutex mutex_;
};

}  // namespace drovan
