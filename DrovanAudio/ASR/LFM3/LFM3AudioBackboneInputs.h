#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The per-chunk inputs of the staged backbone that are pure functions of the chunk: the
// chunk plan, rotary tables and the two attention masks (binary16, 0 allowed, -30000 masked).
namespace drovan {

// One rotary table: per pair i of a head, 1 / theta^(2i / headDim) for i < pairs, 0 beyond
// (those pairs do not turn); empty for headDim <= 1.
struct LFM3AudioRope {
  int headDim = 0;
  std::vector<float> invFreq;
  LFM3AudioRope() = default;
  LFM3AudioRope(std::int64_t pairs, int headDim, double theta);
};

// One backbone call: its first cache slot, its positions and the padding rows at its start.
struct LFM3AudioChunk {
  std::int64_t slotStart = 0;
  int q = 0;
  int nPad = 0;
  bool operator==(const LFM3AudioChunk&) const = default;
};

// Cuts n positions starting at `slot` into chunks: at slot 0 with padFirst, one left-padded
// chunk of the smallest bucket holding the remainder, then full chunks of the largest bucket;
// otherwise greedily by bucket, largest first, then one position at a time. Empty for no
// buckets or n < 1. Duplicate buckets count once.
std::vector<LFM3AudioChunk> planChunks(std::int64_t n, std::span<const std::int64_t> buckets,
                                       bool padFirst, std::int64_t slot);

inline constexpr std::uint16_t lfm3MaskedHalf = 0xF753;  // -30000

// cos and sin of (invFreq[j] x position) for rows of positions p0, p0 + 1, ...: q rows of
// headDim values, both halves of a row equal.
void writeRotaryTables(const LFM3AudioRope& rope, std::int64_t p0, int q, std::uint16_t* cosines,
                       std::uint16_t* sines);
// q rows of T: a real query sees the real slots up to itself; a padding query (slot below
// nPad) the slots up to itself.
void writeFullMask(std::uint16_t* mask, int q, std::int64_t columns, std::int64_t slotStart,
                   std::int64_t nPad);
// q rows of fifoLen + q: the previous fifoLen slots, then the chunk's own; a key is visible
// when it is not after the query, less than `slidingWindow` before it and on the same side of
// the padding.
void writeSlidingMask(std::uint16_t* mask, int q, std::int64_t fifoLen, std::int64_t slidingWindow,
                      std::int64_t slotStart, std::int64_t nPad);

}  // namespace drovan
