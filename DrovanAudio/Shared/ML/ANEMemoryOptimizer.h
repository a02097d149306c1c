#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Shared/ML/ANEMemoryUtils.h"

namespace drovan {

// A keyed pool of aligned multi-arrays, one per key, guarded by one lock. A pooled array is
// handed out by reference: callers sharing an optimizer must not use one key's buffer at
// the same time.
class ANEMemoryOptimizer {
 public:
  static constexpr std::size_t aneAlignment = 64;
  static constexpr std::int64_t aneTileSize = 16;

  ANEMemoryOptimizer() = default;

  // A cleared aligned array; ANEMemoryError is rethrown as it is, anything else becomes
  // allocationFailed.
  std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                           coreml::MLMultiArrayDataType dataType);
  // The pooled array for the key when its shape and type match (unchanged, not cleared);
  // otherwise a new cleared one that replaces it in the pool.
  std::shared_ptr<coreml::MLMultiArray> getPooledBuffer(const std::string& key,
                                                        const std::vector<std::int64_t>& shape,
                                                        coreml::MLMultiArrayDataType dataType);
  // A new cleared array stored under the key, replacing any earlier one.
  std::shared_ptr<coreml::MLMultiArray> initializePooledBuffer(
      const std::string& key, const std::vector<std::int64_t>& shape,
      coreml::MLMultiArrayDataType dataType);
  void clearBufferPool();

  // Copies floats into a float32 array's storage from element `offset` on (min of the room
  // and the source count); with `pad` the rest of the storage up to the element count is
  // cleared. Other destination types are left untouched; an offset past the element count
  // is refused with invalidArrayBounds.
  void optimizedCopy(std::span<const float> from, coreml::MLMultiArray& to, std::int64_t offset = 0,
                     bool pad = false);

  // A view with the optimal strides of `shape`, `offset` elements into the source; throws
  // invalidArrayBounds when it would reach past the source.
  std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(
      const std::shared_ptr<coreml::MLMultiArray>& source, const std::vector<std::int64_t>& shape,
      std::int64_t offset);

  std::size_t pooledBufferCount() const;

 private:
  std::shared_ptr<coreml::MLMultiArray> createLocked(const std::vector<std::int64_t>& shape,
                                                     coreml::MLMultiArrayDataType dataType);

  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> bufferPool;
  mutable std::mutex bufferLock;
};

}  // namespace drovan
