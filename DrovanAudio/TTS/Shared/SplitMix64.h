#pragma once

#include <cstdint>

namespace drovan {

// The SplitMix64 step behind the seeded noise of the synthesizers: advances `state` by the
// golden-ratio increment and returns the mixed value. Each engine chooses its own seed-zero
// replacement and uniform conversion on top of it.
constexpr std::uint64_t splitMix64Next(std::uint64_t& state) noexcept {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace drovan
