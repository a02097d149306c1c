/*
 * Prepares what a backbone call needs besides its data: where each chunk starts, the rotary values
 * of its positions and which slots each position may attend to. A chunk's slotStart, q and nPad
 * are the values that the mask writers take, so plan and masks must use the same slot numbering.
 * The functions keep no state and write into buffers that the caller has sized.
 */
#include "ASR/LFM3/LFM3AudioBackboneInputs.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "coreml/Float16.h"

namespace drovan {

LFM3AudioRope::LFM3AudioRope(std::int64_t pairs, int dim, double theta) : headDim(dim) {
  if (headDim <= 1) return;
  const int n = headDim / 2;
  const auto base = static_cast<float>(theta);
  invFreq.resize(static_cast<std::size_t>(n), 0.0f);
  for (int i = 0; i < n && i < pairs; ++i) {
    // For headDim 4 and theta 10000 the two pairs get 1 and 1 / 10000^(2/4) = 0.01. Pairs beyond
    // the limit keep 0, which gives cosine 1 and sine 0 at every position.
    invFreq[i] = 1.0f / std::pow(base, static_cast<float>(2 * i) / static_cast<float>(headDim));
  }
}

std::vector<LFM3AudioChunk> planChunks(std::int64_t n, std::span<const std::int64_t> buckets,
                                       bool padFirst, std::int64_t slot) {
  std::vector<std::int64_t> sizes(buckets.begin(), buckets.end());
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  std::vector<LFM3AudioChunk> chunks;
  if (sizes.empty() || n < 1) return chunks;
  // Padding is possible only at slot 0. With buckets {8, 4, 2} and n = 19 the remainder is 3, so
  // the plan is 4 positions with 1 padding row at slot 0, then 8 at slot 4 and 8 at slot 12.
  if (padFirst && slot == 0) {
    const std::int64_t big = sizes.front();
    const std::int64_t rest = n % big;
    std::int64_t next = 0;
    if (rest > 0) {
      std::int64_t fit = big;
      for (const auto size : sizes) {
        // Sizes run from large to small, so the last one that still fits is the smallest. The
        // largest always exceeds the remainder, so fit is valid from the start.
        if (size >= rest) fit = size;
      }
      chunks.push_back({0, static_cast<int>(fit), static_cast<int>(fit - rest)});
      next = fit;
    }
    for (std::int64_t k = 0; k < n / big; ++k, next += big) {
      chunks.push_back({next, static_cast<int>(big), 0});
    }
    return chunks;
  }
  std::int64_t at = slot;
  for (const auto size : sizes) {
    // For 19 positions at slot 5 and buckets {8, 4, 2} this gives 8 at 5, 8 at 13 and 2 at 21; the
    // loop below adds 1 at 23.
    for (; n >= size; n -= size, at += size) chunks.push_back({at, static_cast<int>(size), 0});
  }
  for (; n > 0; --n, ++at) chunks.push_back({at, 1, 0});
  return chunks;
}

void writeRotaryTables(const LFM3AudioRope& rope, std::int64_t p0, int q, std::uint16_t* cosines,
                       std::uint16_t* sines) {
  if (rope.headDim < 2) return;
  const int half = rope.headDim / 2;
  for (int i = 0; i < q; ++i) {
    const auto position = static_cast<float>(p0 + i);
    std::uint16_t* cosRow = cosines + static_cast<std::size_t>(i) * rope.headDim;
    std::uint16_t* sinRow = sines + static_cast<std::size_t>(i) * rope.headDim;
    for (int j = 0; j < half; ++j) {
      const float angle = rope.invFreq[j] * position;
      const auto c = coreml::floatToHalf(std::cos(angle));
      const auto s = coreml::floatToHalf(std::sin(angle));
      cosRow[j] = cosRow[j + half] = c;
      sinRow[j] = sinRow[j + half] = s;
    }
  }
}

void writeFullMask(std::uint16_t* mask, int q, std::int64_t columns, std::int64_t slotStart,
                   std::int64_t nPad) {
  for (int i = 0; i < q; ++i) {
    std::uint16_t* row = mask + static_cast<std::size_t>(i) * columns;
    const std::int64_t query = slotStart + i;
    const std::int64_t first = nPad >= 1 && query >= nPad ? nPad : 0;
    const std::int64_t last = std::min(query, columns - 1);
    // Each row is masked completely before its visible range is opened, so nothing from an earlier
    // chunk survives in a reused buffer.
    std::fill(row, row + columns, lfm3MaskedHalf);
    if (first <= last) std::fill(row + first, row + last + 1, std::uint16_t{0});
  }
}

void writeSlidingMask(std::uint16_t* mask, int q, std::int64_t fifoLen, std::int64_t slidingWindow,
                      std::int64_t slotStart, std::int64_t nPad) {
  const std::int64_t width = fifoLen + q;
  for (int i = 0; i < q; ++i) {
    std::uint16_t* row = mask + static_cast<std::size_t>(i) * width;
    const std::int64_t query = slotStart + i;
    for (std::int64_t j = 0; j < width; ++j) {
      // Column j stands for an absolute slot. With slotStart 8 and fifoLen 4, column 0 is slot 4
      // and column 4 is the chunk's first position, slot 8. Near the start the result is negative,
      // meaning a cache column with nothing in it. A window of 3 lets query 8 see slots 6 to 8.
      const std::int64_t key = slotStart - fifoLen + j;
      const bool masked = key < 0 || key > query || key <= query - slidingWindow ||
                          (nPad >= 1 && ((query < nPad) != (key < nPad)));
      row[j] = masked ? lfm3MaskedHalf : 0;
    }
  }
}

}  // namespace drovan
