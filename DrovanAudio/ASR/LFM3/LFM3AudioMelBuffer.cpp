/*
 * Joins and cuts bin-major arrays; a new column count moves the start of the rows, so both
 * functions build a fresh array row by row.
 */
#include "ASR/LFM3/LFM3AudioMelBuffer.h"

#include <algorithm>

namespace drovan {

void LFM3AudioMelBuffer::append(std::span<const float> columns, int count) {
  if (count <= 0) return;
  const auto old = static_cast<std::size_t>(frames);
  const auto added = static_cast<std::size_t>(count);
  std::vector<float> joined(bins * (old + added));
  for (std::size_t b = 0; b < bins; ++b) {
    // With 58 frames held and 40 added, row 1 moves from 58 to 98.
    float* row = joined.data() + b * (old + added);
    std::copy_n(data.data() + b * old, old, row);
    std::copy_n(columns.data() + b * added, added, row + old);
  }
  data = std::move(joined);
  frames += count;
}

std::vector<float> LFM3AudioMelBuffer::slice(std::span<const float> data, int columnCount, int from,
                                             int to) {
  // A reversed range gives an empty result; otherwise both ends must lie within columnCount.
  const auto width = static_cast<std::size_t>(std::max(to - from, 0));
  std::vector<float> out(bins * width);
  for (std::size_t b = 0; b < bins; ++b) {
    std::copy_n(
        data.data() + b * static_cast<std::size_t>(columnCount) + static_cast<std::size_t>(from),
        width, out.data() + b * width);
  }
  return out;
}

}  // namespace drovan
