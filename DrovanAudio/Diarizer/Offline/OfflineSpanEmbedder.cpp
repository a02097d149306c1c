/*
 * Builds the extractor under the lock on first use; if construction throws, the optional stays
 * empty and the next call tries again.
 */
#include "Diarizer/Offline/OfflineSpanEmbedder.h"

namespace drovan {

std::vector<std::vector<float>> OfflineSpanEmbedder::embedSpans(
    const AudioSampleSource& audioSource, const std::vector<std::pair<double, double>>& spans) {
  std::lock_guard lock(mutex_);
  if (!extractor_) {
    extractor_.emplace(models_.fbankModel, models_.embeddingModel, std::nullopt, config_);
  }
  return extractor_->embedSpans(audioSource, spans);
}

}  // namespace drovan
