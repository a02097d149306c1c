/*
 * Holds floats in one vector and hands out views into it, moving only head_ when a chunk is taken.
 * Appends go to the back, and floats before head_ are dropped later by makeRoom. With a chunk of
 * 4, contexts of 1 and 1 and stride 1, the queue starts with one zero; 5 appended floats complete
 * a padded chunk of 6.
 */
#include "Diarizer/LSEEND/StreamingChunkQueue.h"

#include <algorithm>

namespace drovan {

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride_(stride),
      contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride),
      paddedChunkFloats_(chunkFloats_ + contextFloats_),
      leftContextFloats_(leftContextLength * stride) {
  buffer_.reserve(static_cast<std::size_t>(2 * paddedChunkFloats_));
  buffer_.assign(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

void StreamingChunkQueue::makeRoom(std::size_t extra) {
  // Consumed floats are erased only when the insert would not fit; if it still does not fit
  // afterwards, the vector grows.
  if (buffer_.capacity() >= buffer_.size() + extra || head_ == 0) return;
  buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
  head_ = 0;
}

void StreamingChunkQueue::append(std::span<const float> values) {
  makeRoom(values.size());
  buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::append(std::int64_t count, float value) {
  if (count <= 0) return;
  makeRoom(static_cast<std::size_t>(count));
  buffer_.insert(buffer_.end(), static_cast<std::size_t>(count), value);
}

std::span<const float> StreamingChunkQueue::popNextChunk() {
  if (!hasChunk()) return {};
  std::span<const float> chunk(buffer_.data() + head_,
                               static_cast<std::size_t>(paddedChunkFloats_));
  // Advances by the chunk without its context: from 6 floats 4 are consumed, and the last 2 open
  // the next chunk.
  head_ += chunkFloats_;
  return chunk;
}

std::span<const float> StreamingChunkQueue::popAllChunks() {
  if (!hasChunk()) return {};
  const std::int64_t chunks = readyChunks();
  std::span<const float> slice(buffer_.data() + head_,
                               static_cast<std::size_t>(chunks * chunkFloats_ + contextFloats_));
  head_ += chunks * chunkFloats_;
  return slice;
}

void StreamingChunkQueue::reset() {
  // clear() keeps the capacity, so a reset queue starts again without allocating.
  head_ = 0;
  buffer_.clear();
  buffer_.insert(buffer_.end(), static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

std::int64_t StreamingChunkQueue::readyChunks() const noexcept {
  if (chunkFloats_ <= 0) return 0;
  // The context is counted once for all chunks: 10 unread floats with context 2 and chunk 4 give
  // 2.
  return std::max<std::int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

}  // namespace drovan
