/*
 * Turns predicted durations into the sizes and masks the later models are fed with. The
 * configuration gives the chunk size and channel count, which are checked first because the code
 * divides by the chunk size. Each duration is then divided by the speed, raised to the minimum and
 * tested before it is stored. The longest one fixes the waveform and latent lengths, and a last
 * pass derives every item's frame count and mask from them. The trimming function stands apart and
 * works on finished audio.
 */
#include "TTS/Supertonic3/Supertonic3LatentPlan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "TTS/Supertonic3/Supertonic3Error.h"

namespace drovan {

namespace {

constexpr float shortestDuration = 0.05f;
constexpr float slowestSpeed = 0.05f;
// Samples of one chunk at most: far beyond any sentence, small enough that every buffer sized
// from it can be counted in 64 bits.
constexpr double largestSampleCount = std::numeric_limits<std::int32_t>::max();

// Samples of a duration, computed in 32-bit floating point and truncated, as the models were
// trained; the caller has checked that it fits.
std::int64_t sampleCount(float seconds, int sampleRate) {
  return static_cast<std::int64_t>(seconds * static_cast<float>(sampleRate));
}

}  // namespace

Supertonic3LatentPlan Supertonic3LatentPlan::make(const std::vector<float>& predicted, float speed,
                                                  const Supertonic3Config& config) {
  Supertonic3LatentPlan plan;
  const int sampleRate = config.ae.sampleRate;
  // One factor is widened before the multiplication, so the product is formed in 64 bits and
  // cannot overflow an int.
  plan.chunkSize =
      static_cast<std::int64_t>(config.ae.baseChunkSize) * config.ttl.chunkCompressFactor;
  plan.channels = static_cast<std::int64_t>(config.ttl.latentDim) * config.ttl.chunkCompressFactor;
  if (plan.chunkSize < 1 || plan.channels < 1 || sampleRate < 1) {
    throw Supertonic3Error::invalidTensorShape("duration_predictor", "positive sizes in tts.json",
                                               "chunk size " + std::to_string(plan.chunkSize) +
                                                   ", channels " + std::to_string(plan.channels) +
                                                   ", sample rate " + std::to_string(sampleRate));
  }
  // NaN speeds count as the slowest speed, as any speed at or below it.
  const float divisor = speed > slowestSpeed ? speed : slowestSpeed;
  for (float raw : predicted) {
    float seconds = raw / divisor;
    // Written as a negation so that NaN also lands on the minimum. That hides a NaN or negative
    // infinite prediction, which is why the check below tests raw as well as seconds.
    if (!(seconds >= shortestDuration)) seconds = shortestDuration;
    const double samples = static_cast<double>(seconds) * sampleRate;
    if (!std::isfinite(raw) || !std::isfinite(seconds) || samples > largestSampleCount) {
      throw Supertonic3Error::inferenceFailed(
          "duration_predictor", "predicted duration " + std::to_string(raw) + " s at speed " +
                                    std::to_string(speed) +
                                    " cannot be turned into a sample count");
    }
    plan.durations.push_back(seconds);
  }
  if (!plan.durations.empty()) {
    const float longest = *std::max_element(plan.durations.begin(), plan.durations.end());
    plan.wavLength = sampleCount(longest, sampleRate);
  }
  // Rounds up in integers: with a chunk size of 3072, 44100 samples give (44100 + 3071) / 3072 =
  // 15 frames.
  plan.latentLength =
      plan.wavLength == 0 ? 0 : (plan.wavLength + plan.chunkSize - 1) / plan.chunkSize;
  for (float seconds : plan.durations) {
    const auto frames = (sampleCount(seconds, sampleRate) + plan.chunkSize - 1) / plan.chunkSize;
    plan.frameCounts.push_back(frames);
    std::vector<float> mask(static_cast<std::size_t>(plan.latentLength), 0.0f);
    // The item's frames cannot pass the longest item's, and the minimum keeps the fill inside the
    // mask in any case.
    std::fill_n(mask.begin(), std::min(frames, plan.latentLength), 1.0f);
    plan.masks.push_back(std::move(mask));
  }
  return plan;
}

std::int64_t Supertonic3LatentPlan::trimmedLength(std::int64_t count, float firstDuration,
                                                  int sampleRate) {
  const float wanted = firstDuration * static_cast<float>(sampleRate);
  // The negated test sends NaN, negative and sub-sample lengths to the untrimmed count.
  if (!(wanted >= 1.0f)) return count;
  // Capped before the cast, since converting a float beyond the integer's range is undefined.
  const auto limit = wanted >= largestSampleCount ? static_cast<std::int64_t>(largestSampleCount)
                                                  : static_cast<std::int64_t>(wanted);
  return std::min(count, limit);
}

}  // namespace drovan
