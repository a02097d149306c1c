/*
 * Screens audio and embeddings against fixed thresholds. Audio checks collect their findings as
 * issues, while the embedding check stops at the first failure.
 */
#include "Diarizer/Chunked/AudioValidation.h"

#include <cmath>

namespace drovan {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
  AudioValidationResult result;
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
  if (samples.empty()) result.issues.push_back("No audio data");
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  // Without the guard, empty input would give 0/0, a NaN that passes the comparison below. Empty
  // audio therefore reports all three issues.
  const double rms = samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
  if (rms < 0.01) result.issues.push_back("Audio too quiet or silent");
  result.isValid = result.issues.empty();
  return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
  if (embedding.empty()) return false;
  float sum = 0;
  for (float x : embedding) {
    if (!std::isfinite(x)) return false;
    sum += x * x;
  }
  return std::sqrt(sum) > 0.1f;
}

}  // namespace drovan
