#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace drovan {

// How often each code of each codebook occurred in the last `window` audio frames, for the
// depth decoders' presence penalty: counts[c x 2017 + code]. A ring of the recent frames lets
// the oldest frame's codes leave the counts when a new one arrives.
struct LFM3AudioPresenceHistory {
  static constexpr int codebooks = 12;
  static constexpr int entries = 2017;

  int window = 4096;
  std::vector<std::vector<std::int32_t>> ring;
  int head = 0;
  std::vector<std::int32_t> counts = std::vector<std::int32_t>(codebooks * entries, 0);

  // Adds one frame (its first 12 codes, each in 0...2016); nothing when window < 1. Throws
  // processingFailed for a shorter frame or a code out of range, recording nothing.
  void record(std::span<const std::int32_t> frame);
  // The half-float presence flags (1 where a count is positive) the Core AI decoder reads.
  std::vector<std::uint16_t> present() const;
};

}  // namespace drovan
