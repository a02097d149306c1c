/*
 * Serves rows of binary16 values out of a memory-mapped table and lays them out as the input block
 * of a forward chunk. The constructor settles the file size through byteCount, so copyRow needs
 * only an id check before it computes an offset. copyFeedRows uses copyRow for ids and copies the
 * feed's own rows directly. The audio cursor belongs to the caller, so a feed cut into chunks must
 * be copied in order with the same cursor.
 */
#include "ASR/LFM3/LFM3AudioEmbeddingTable.h"

#include <cstring>
#include <limits>

#include "ASR/LFM3/LFM3AudioError.h"

namespace drovan {

std::int64_t LFM3AudioEmbeddingTable::byteCount(std::int64_t vocab, std::int64_t hidden) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The limit is divided because the product itself could overflow. The sign tests come first, so
  // hidden is not zero when it divides.
  if (vocab <= 0 || hidden <= 0 || vocab > kMax / 2 / hidden) {
    throw LFM3AudioError::invalidModel("embedding shape");
  }
  return vocab * hidden * 2;
}

LFM3AudioEmbeddingTable::LFM3AudioEmbeddingTable(
    std::int64_t vocabRows, std::int64_t width, std::shared_ptr<const foundation::MappedFile> bytes)
    : vocab(vocabRows), hidden(width), data(std::move(bytes)) {
  const auto expected = byteCount(vocab, hidden);
  // A null mapping is reported as 0 bytes, like a file of the wrong size.
  if (!data || static_cast<std::int64_t>(data->size()) != expected) {
    throw LFM3AudioError::invalidModel("embed_tokens.f16.bin is " +
                                       std::to_string(data ? data->size() : 0) +
                                       " bytes, expected " + std::to_string(expected));
  }
}

void LFM3AudioEmbeddingTable::copyRow(std::int32_t id, std::span<std::uint16_t> destination) const {
  if (id < 0 || id >= vocab) {
    throw LFM3AudioError::processingFailed("token id " + std::to_string(id) + " out of range");
  }
  if (static_cast<std::int64_t>(destination.size()) < hidden) {
    throw LFM3AudioError::processingFailed("embedding row of " + std::to_string(hidden) +
                                           " values does not fit " +
                                           std::to_string(destination.size()));
  }
  // Offsets count bytes, two per value: with hidden = 2048, row 3 starts at 3 x 4096 = 12288.
  const auto rowBytes = static_cast<std::size_t>(hidden) * 2;
  std::memcpy(destination.data(), data->bytes().data() + static_cast<std::size_t>(id) * rowBytes,
              rowBytes);
}

void LFM3AudioEmbeddingTable::copyFeedRows(const LFM3AudioFeed& feed, std::int64_t first,
                                           std::int64_t count, std::size_t& audioCursor,
                                           std::uint16_t* destination) const {
  const auto rowSize = static_cast<std::size_t>(hidden);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::span<std::uint16_t> row(destination + i * hidden, rowSize);
    const std::int64_t position = first + i;
    switch (feed.kind) {
      case LFM3AudioFeed::Kind::tokens:
        copyRow(feed.ids[position], row);
        break;
      case LFM3AudioFeed::Kind::embeddings:
        if (static_cast<std::int64_t>(feed.rows.size()) < (position + 1) * hidden) {
          throw LFM3AudioError::processingFailed("row overflow");
        }
        std::memcpy(row.data(), feed.rows.data() + position * hidden, row.size_bytes());
        break;
      case LFM3AudioFeed::Kind::tokensWithAudio:
        if (feed.ids[position] == feed.placeholder) {
          // The cursor counts placeholders, not positions. For ids {5, P, P, 7} copied two at a
          // time, the first call uses audio row 0 and leaves the cursor at 1, and the second call
          // uses row 1.
          if (feed.rows.size() < (audioCursor + 1) * rowSize) {
            throw LFM3AudioError::processingFailed("more placeholders than audio rows");
          }
          std::memcpy(row.data(), feed.rows.data() + audioCursor * rowSize, row.size_bytes());
          ++audioCursor;
        } else {
          copyRow(feed.ids[position], row);
        }
        break;
    }
  }
}

}  // namespace drovan
