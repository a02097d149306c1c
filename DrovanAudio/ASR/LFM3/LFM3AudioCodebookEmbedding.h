#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "foundation/MappedFile.h"

namespace drovan {

// Turns an audio frame of 12 codes back into one backbone input: the sum of one 2048-wide
// row per codebook of "codebook_embedding.f16.bin" (24204 rows of binary16, row
// codebook x 2017 + entry, entry 2016 being end of audio). The table stays memory-mapped;
// copies share it. Pure and safe from any thread.
struct LFM3AudioCodebookEmbedding {
  static constexpr int codebooks = 12;
  static constexpr int entries = 2017;
  static constexpr int width = 2048;
  static constexpr std::uint64_t byteCount =
      static_cast<std::uint64_t>(codebooks) * entries * width * 2;

  std::shared_ptr<const foundation::MappedFile> table;

  // Sums in 32-bit floats and narrows once. Throws processingFailed for fewer than 12 codes
  // ("codebook frame of <n> codes") or a code outside 0...2016 ("codebook code <code>"), and
  // invalidModel when the table is not of its exact size.
  std::array<std::uint16_t, width> embed(std::span<const std::int32_t> codes) const;
};

}  // namespace drovan
