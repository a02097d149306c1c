#pragma once

#include <cstdint>
#include <span>

namespace drovan {

// Hands out ranges of mono 32-bit float samples on request, so long audio need not be held
// in one array.
class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;
  virtual std::int64_t sampleCount() const = 0;
  // Copies min(count, sampleCount − offset) samples from sample `offset` (a negative offset
  // counts as 0) to the start of `destination`, never more than it holds; the rest of it is
  // left untouched. Out-of-range requests copy fewer samples or none.
  virtual void copySamples(std::span<float> destination, std::int64_t offset,
                           std::int64_t count) const = 0;

 protected:
  // The number of samples a request copies, after the clamping rules above.
  static std::int64_t copyCount(std::int64_t sampleCount, std::size_t capacity,
                                std::int64_t& offset, std::int64_t count) {
    if (count <= 0 || sampleCount <= 0) return 0;
    if (offset < 0) offset = 0;
    if (offset >= sampleCount) return 0;
    std::int64_t n = count < sampleCount - offset ? count : sampleCount - offset;
    if (static_cast<std::uint64_t>(n) > capacity) n = static_cast<std::int64_t>(capacity);
    return n;
  }
};

}  // namespace drovan
