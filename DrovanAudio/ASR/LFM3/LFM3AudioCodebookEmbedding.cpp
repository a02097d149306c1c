/*
 * Looks up one table row per codebook, adds the rows in float and returns the sum as binary16.
 * Table size, code count and code range are all checked before the first read, because the row
 * offsets are used on the mapped bytes without further bounds checks.
 */
#include "ASR/LFM3/LFM3AudioCodebookEmbedding.h"

#include <string>

#include "ASR/LFM3/LFM3AudioError.h"
#include "coreml/Float16.h"

namespace drovan {

std::array<std::uint16_t, LFM3AudioCodebookEmbedding::width> LFM3AudioCodebookEmbedding::embed(
    std::span<const std::int32_t> codes) const {
  if (!table || table->size() != byteCount) {
    throw LFM3AudioError::invalidModel("codebook embedding table");
  }
  // Only a short frame is refused; codes after the twelfth are ignored.
  if (codes.size() < static_cast<std::size_t>(codebooks)) {
    throw LFM3AudioError::processingFailed("codebook frame of " + std::to_string(codes.size()) +
                                           " codes");
  }
  for (int k = 0; k < codebooks; ++k) {
    if (codes[static_cast<std::size_t>(k)] < 0 || codes[static_cast<std::size_t>(k)] >= entries) {
      throw LFM3AudioError::processingFailed("codebook code " +
                                             std::to_string(codes[static_cast<std::size_t>(k)]));
    }
  }
  std::array<float, width> sum{};
  std::array<float, width> row;
  const auto* halves = reinterpret_cast<const std::uint16_t*>(table->bytes().data());
  for (int k = 0; k < codebooks; ++k) {
    // Each codebook owns a block of 2017 rows: code 5 of codebook 2 is row 2 x 2017 + 5 = 4039.
    const std::size_t index =
        static_cast<std::size_t>(k * entries + codes[static_cast<std::size_t>(k)]);
    coreml::halfToFloat(halves + index * width, row.data(), width);
    for (int i = 0; i < width; ++i) sum[i] += row[i];
  }
  std::array<std::uint16_t, width> embedding;
  coreml::floatToHalf(sum.data(), embedding.data(), width);
  return embedding;
}

}  // namespace drovan
