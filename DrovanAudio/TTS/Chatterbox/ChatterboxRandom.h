#pragma once

#include <cstdint>

#include "TTS/Shared/SplitMix64.h"

namespace drovan {

// The seeded generator behind every random choice of one Chatterbox synthesis (token draws,
// flow noise, vocoder phases and noise): SplitMix64 from the caller's seed, unchanged. One
// value per call, passed by reference so the whole call consumes one stream.
struct ChatterboxRandom {
  std::uint64_t state = 0;

  // In [0, 1): the top 53 bits of the next SplitMix64 output.
  double nextUniform() noexcept {
    return static_cast<double>(splitMix64Next(state) >> 11) * 0x1.0p-53;
  }

  // Standard normal: the cosine branch of Box–Muller, two uniform draws per value.
  float nextNormal() noexcept;
};

}  // namespace drovan
