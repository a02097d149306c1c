/*
 * Turns one 64-bit state into a frame's codebook order and Gumbel noise. The shuffle draws before
 * the noise and both advance the caller's state, so changing the order or number of draws changes
 * what a seed produces.
 */
#include "ASR/LFM3/LFM3AudioSpeechRandomness.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "coreml/Float16.h"

namespace drovan {

std::uint64_t LFM3AudioSpeechRandomness::draw(std::uint64_t& state) noexcept {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

LFM3AudioSpeechRandomness LFM3AudioSpeechRandomness::next(std::uint64_t& state,
                                                          std::vector<float>& uniforms) {
  LFM3AudioSpeechRandomness frame;
  std::iota(frame.order.begin(), frame.order.end(), 0);
  // k + 1 is at most 12, so the modulo bias against a 64-bit draw is negligible.
  for (std::uint64_t k = 11; k >= 1; --k) {
    const std::uint64_t j = draw(state) % (k + 1);
    if (j != k) std::swap(frame.order[k], frame.order[j]);
  }
  if (uniforms.size() != noiseCount) uniforms.assign(noiseCount, 0.0f);
  constexpr float scale = 1.0f / 16777216.0f;  // 2^-24
  // The largest 24-bit value plus a half rounds up to 2^24 in single precision, which would
  // make u exactly 1 and its noise infinite: keep u just below 1 instead.
  constexpr float belowOne = 1.0f - scale;
  for (std::size_t i = 0; i < noiseCount; i += 2) {
    // Bits 40 to 63 give the first uniform, bits 16 to 39 the second.
    const std::uint64_t z = draw(state);
    uniforms[i] = std::min((static_cast<float>(z >> 40) + 0.5f) * scale, belowOne);
    uniforms[i + 1] =
        std::min((static_cast<float>((z >> 16) & 0xFFFFFFull) + 0.5f) * scale, belowOne);
  }
  frame.noise.resize(noiseCount);
  for (std::size_t i = 0; i < noiseCount; ++i) {
    // The half added above keeps u from being 0, so both logarithms stay finite: the values run
    // from about -2.85 to 16.64.
    frame.noise[i] = coreml::floatToHalf(-std::log(-std::log(uniforms[i])));
  }
  return frame;
}

}  // namespace drovan
