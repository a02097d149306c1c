#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace drovan {

// The per-frame randomness of speech synthesis, drawn from one SplitMix64 state so that a
// seed reproduces a whole synthesis: the codebook order of the depth decoder's three steps
// (a Fisher-Yates shuffle, 11 draws) and 24204 values of standard Gumbel noise (two 24-bit
// uniforms per draw, kept below 1, 12102 draws), narrowed to half floats.
struct LFM3AudioSpeechRandomness {
  static constexpr std::size_t noiseCount = 24204;

  std::array<int, 12> order{};
  std::vector<std::uint16_t> noise;

  // One SplitMix64 draw: advances `state` and returns the mixed value.
  static std::uint64_t draw(std::uint64_t& state) noexcept;
  // The next frame's order and noise; `uniforms` is a reusable work buffer.
  static LFM3AudioSpeechRandomness next(std::uint64_t& state, std::vector<float>& uniforms);
};

}  // namespace drovan
