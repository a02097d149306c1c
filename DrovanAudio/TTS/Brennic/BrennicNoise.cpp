/*
 * Turns a seed into a repeatable stream of Gaussian values, drawing two uniforms for every second
 * call.
 */
#include "TTS/Brennic/BrennicNoise.h"

#include <cmath>

#include "TTS/Shared/SplitMix64.h"

namespace drovan {

BrennicNoise::BrennicNoise(std::uint64_t seed) noexcept
    : state_(seed == 0 ? 0x9E3779B97F4A7C15ull : seed) {}

float BrennicNoise::nextUniform() noexcept {
  // The top 24 bits plus one give 1 to 2^24, so the result is never 0 and log(u1) stays finite.
  return static_cast<float>((splitMix64Next(state_) >> 40) + 1) * 0x1.0p-24f;
}

float BrennicNoise::nextGaussian() noexcept {
  if (holding_) {
    holding_ = false;
    return held_;
  }
  const float u1 = nextUniform();
  const float u2 = nextUniform();
  const float r = std::sqrt(-2.0f * std::log(u1));
  const float a = 6.2831855f * u2;
  held_ = r * std::sin(a);
  holding_ = true;
  return r * std::cos(a);
}

}  // namespace drovan
