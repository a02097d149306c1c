#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TTS/Brennic/BrennicConstants.h"

namespace coreml {
class MLFeatureProvider;
}

namespace drovan {

class BrennicModelStore;

// Turns one chunk of token ids into samples at 24 000 Hz with the two Brennic models of a
// store. The encoder gives per token a prior mean and log-deviation over C channels (192 for
// micro, 128 for nano) and a log-duration; the durations expand the priors to T frames, the
// latent is sampled with seeded noise, and the synthesizer of the smallest bucket holding T
// frames turns it into audio, which is cut to T × 256 samples, faded in and out over up to
// 120 samples and clamped to [-1, 1].
//
//   BrennicSynthesizer synthesizer{store, BrennicVariant::nano};
//   auto samples = synthesizer.synthesize({0, 42, 0, 17, 0}, 0.667f, 1.0f, 7);
//
// Equal tokens, settings and seeds give equal samples. Errors are BrennicError:
// inputProcessingFailed (a token count outside 1...512; a speed or noise scale that is not
// finite, or a speed of 0, before any model runs; a log-duration or duration that is not
// finite; "predicted zero total duration"), durationOverflow (more than 2048 frames),
// notInitialized (no encoder in the store), predictionFailed (a failed prediction, a missing
// or non-float output, "m_p" or "logs_p" under C × 512 values, "logw" under one value per
// token); the store's errors pass through. A value: copies share the store, and several calls
// may run at once, each with its own buffers and noise.
struct BrennicSynthesizer {
  std::shared_ptr<BrennicModelStore> store;
  BrennicVariant variant = BrennicVariant::nano;

  std::vector<float> synthesize(const std::vector<std::int32_t>& tokens, float noiseScale,
                                float speed, std::uint64_t seed) const;

  // ---- Steps ----
  // An output as 32-bit floats: float32 copied, float64 narrowed, float16 widened (NaN
  // becomes the default quiet NaN). predictionFailed when it is missing, not a multi-array,
  // or of another element type.
  static std::vector<float> readFloatOutput(const coreml::MLFeatureProvider& output,
                                            const std::string& name);
  // The frame count of each log-duration at `speed`: ceil(exp(logw) / speed) in 32-bit
  // float, 0 when negative. inputProcessingFailed for a log-duration or a
  // duration that is not finite; durationOverflow when the total exceeds 2048 (the total is
  // summed without overflow, so any count is reported as it is).
  static std::vector<int> durations(std::span<const float> logw, float speed);
  // Cuts the samples to `frames` × 256, fades both ends and clamps to [-1, 1] (NaN becomes 0).
  static void finishAudio(std::vector<float>& samples, long long frames);
};

}  // namespace drovan
