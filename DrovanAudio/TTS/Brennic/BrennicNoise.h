#pragma once

#include <cstdint>

namespace drovan {

// The prior noise of one Brennic synthesis: SplitMix64 (seed 0 replaced by
// 0x9E3779B97F4A7C15), 24-bit uniforms in (0, 1], and Box–Muller in 32-bit float pairs:
// the cosine value is returned and the sine value held for the next call.
class BrennicNoise {
 public:
  explicit BrennicNoise(std::uint64_t seed) noexcept;
  float nextGaussian() noexcept;
  std::uint64_t state() const noexcept { return state_; }

 private:
  float nextUniform() noexcept;
  std::uint64_t state_;
  float held_ = 0.0f;
  bool holding_ = false;
};

}  // namespace drovan
