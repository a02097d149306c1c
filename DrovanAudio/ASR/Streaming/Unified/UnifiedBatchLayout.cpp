/*
 * Turns a recording's length into the start positions of overlapping windows, rounding window and
 * overlap down to whole frames so that the starts fall on frame boundaries too.
 */
#include "ASR/Streaming/Unified/UnifiedBatchLayout.h"

#include <algorithm>

namespace drovan {

std::int64_t UnifiedBatchLayout::windowSamples() const {
  return config.frameSamples * (modelInputSamples() / config.frameSamples);
}

std::int64_t UnifiedBatchLayout::overlapSamples() const {
  const std::int64_t wanted = std::min(windowSamples() / 2, 2 * config.sampleRate);
  return config.frameSamples * (wanted / config.frameSamples);
}

std::vector<std::int64_t> UnifiedBatchLayout::windowStarts(std::int64_t totalSamples) const {
  if (totalSamples < 1) return {};
  const std::int64_t stride = strideSamples();
  // A stride of no samples only comes from an unusable geometry: never loop on it.
  if (stride >= totalSamples || stride <= 0) return {0};
  std::vector<std::int64_t> starts = {0};
  // At the presets 239 360 samples need only start 0; one more sample adds start 207 360.
  for (std::int64_t start = stride; start + overlapSamples() < totalSamples; start += stride) {
    starts.push_back(start);
  }
  return starts;
}

}  // namespace drovan
