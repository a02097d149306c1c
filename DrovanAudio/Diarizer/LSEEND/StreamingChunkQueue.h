#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace drovan {

// A float queue cut into overlapping chunks: each chunk handed out is its left context, its
// own items and its right context, and the next one starts one chunk further on. The buffer
// starts with the left context as zeros. Sizes are in floats (items x stride). Compacts only
// when an append would outgrow the capacity, so steady streaming neither reallocates nor
// shifts per chunk. A value: copying it copies the floats.
class StreamingChunkQueue {
 public:
  StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                      std::int64_t rightContextLength, std::int64_t stride);

  void append(std::span<const float> values);
  void append(std::int64_t count, float value);

  // The next padded chunk (a view valid until the next append or reset), or empty when
  // fewer than a padded chunk's floats are unread.
  std::span<const float> popNextChunk();
  // Every whole chunk with one context around all of them, or empty.
  std::span<const float> popAllChunks();
  void reset();

  std::int64_t readyChunks() const noexcept;
  std::int64_t unreadFloats() const noexcept {
    return static_cast<std::int64_t>(buffer_.size()) - head_;
  }
  bool hasChunk() const noexcept { return unreadFloats() >= paddedChunkFloats_; }
  bool isEmpty() const noexcept { return buffer_.empty(); }

  std::int64_t stride() const noexcept { return stride_; }
  std::int64_t contextFloats() const noexcept { return contextFloats_; }
  std::int64_t chunkFloats() const noexcept { return chunkFloats_; }
  std::int64_t paddedChunkFloats() const noexcept { return paddedChunkFloats_; }
  std::int64_t leftContextFloats() const noexcept { return leftContextFloats_; }
  std::int64_t head() const noexcept { return head_; }
  std::size_t capacity() const noexcept { return buffer_.capacity(); }

 private:
  void makeRoom(std::size_t extra);

  std::int64_t stride_;
  std::int64_t contextFloats_;
  std::int64_t chunkFloats_;
  std::int64_t paddedChunkFloats_;
  std::int64_t leftContextFloats_;
  std::int64_t head_ = 0;
  std::vector<float> buffer_;
};

}  // namespace drovan
