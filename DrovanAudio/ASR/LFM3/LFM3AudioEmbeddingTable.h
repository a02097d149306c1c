#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "ASR/LFM3/LFM3AudioLanguageModel.h"
#include "foundation/MappedFile.h"

namespace drovan {

// The backbone's token-embedding table: `vocab` rows of `hidden` little-endian binary16
// values, row-major, memory-mapped from the pack. Copies share the mapping.
struct LFM3AudioEmbeddingTable {
  std::int64_t vocab = 0;
  std::int64_t hidden = 0;
  std::shared_ptr<const foundation::MappedFile> data;

  // Throws invalidModel "embedding shape" unless both are positive and the table's byte
  // count (vocab x hidden x 2) fits a signed 64-bit count.
  static std::int64_t byteCount(std::int64_t vocab, std::int64_t hidden);

  // An empty table: every row is out of range.
  LFM3AudioEmbeddingTable() = default;
  // Throws invalidModel when `data` does not hold exactly byteCount(vocab, hidden) bytes.
  LFM3AudioEmbeddingTable(std::int64_t vocab, std::int64_t hidden,
                          std::shared_ptr<const foundation::MappedFile> data);

  // Copies row `id` into the first `hidden` values of `destination`. Throws processingFailed
  // "token id <id> out of range" for an id outside 0 ..< vocab (and processingFailed for a
  // destination shorter than a row); the destination is then untouched.
  void copyRow(std::int32_t id, std::span<std::uint16_t> destination) const;

  // Writes the rows of the feed's positions first ..< first + count, one after another, to
  // `destination`: an id's embedding row, or for a placeholder of tokensWithAudio the audio
  // row at `audioCursor`, which then advances. Throws processingFailed when the feed runs
  // out of rows.
  void copyFeedRows(const LFM3AudioFeed& feed, std::int64_t first, std::int64_t count,
                    std::size_t& audioCursor, std::uint16_t* destination) const;
};

}  // namespace drovan
