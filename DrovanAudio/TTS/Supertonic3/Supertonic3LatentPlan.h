#pragma once

#include <cstdint>
#include <vector>

#include "TTS/Supertonic3/Supertonic3Config.h"

namespace drovan {

// The sizes of one chunk's latent, worked out from the duration predictor's output, the speed
// and the configuration: the durations after the speed rule, the waveform length, the latent
// frame count L and the latent mask. Pure arithmetic; used by the synthesizer between the
// duration predictor and the vector estimator.
struct Supertonic3LatentPlan {
  // Seconds per batch item, after d <- max(d / max(speed, 0.05), 0.05).
  std::vector<float> durations;
  std::int64_t wavLength = 0;     // samples of the longest duration
  std::int64_t latentLength = 0;  // L = ceil(wavLength / chunk size)
  std::int64_t chunkSize = 0;     // samples per latent frame: baseChunkSize x chunkCompressFactor
  std::int64_t channels = 0;      // latentDim x chunkCompressFactor
  std::vector<std::int64_t> frameCounts;  // per batch item
  // Per batch item, L values: 1 for the item's frames, 0 after.
  std::vector<std::vector<float>> masks;

  // Throws Supertonic3Error inferenceFailed (stage "duration_predictor") for a predicted
  // duration that is not finite or whose sample count does not fit a 32-bit count, before any
  // buffer is sized from it.
  static Supertonic3LatentPlan make(const std::vector<float>& predicted, float speed,
                                    const Supertonic3Config& config);

  // The samples kept of a vocoder output: min(count, d0 x sample rate); the whole output when
  // that is below 1.
  static std::int64_t trimmedLength(std::int64_t sampleCount, float firstDuration, int sampleRate);
};

}  // namespace drovan
