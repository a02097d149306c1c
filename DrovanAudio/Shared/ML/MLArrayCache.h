#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coreml/MLMultiArray.h"

namespace drovan {

// A process-wide pool of aligned multi-arrays keyed by shape and data type, shared by the
// transcription pipeline. Every operation is serialized on the cache's lock.
class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<std::int64_t> shape;
    coreml::MLMultiArrayDataType dataType;
    bool operator==(const CacheKey& other) const {
      return dataType == other.dataType && shape == other.shape;
    }
  };
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& key) const noexcept;
  };

  static constexpr int defaultMaxCacheSize = 100;

  MLArrayCache() = default;
  // The shared instance, created on first use.
  static MLArrayCache& shared();

  // The most recently returned array for the shape and type (contents as left), or a new
  // cleared aligned array (which does not enter the pool).
  std::shared_ptr<coreml::MLMultiArray> getArray(const std::vector<std::int64_t>& shape,
                                                 coreml::MLMultiArrayDataType dataType);
  // Offers an array back; it is kept while its key holds fewer than 100 / (number of keys)
  // arrays (100 with a single key), otherwise dropped.
  void returnArray(std::shared_ptr<coreml::MLMultiArray> array);
  // Fills the pool: 5 arrays per entry for one entry, min(5, 100 / m) for m entries, none
  // above 100 entries. A failed creation leaves that entry as it was.
  void prewarm(
      const std::vector<std::pair<std::vector<std::int64_t>, coreml::MLMultiArrayDataType>>&
          shapes);
  void clear();

  // How many arrays are pooled for a key, and how many keys there are.
  std::size_t pooledCount(const CacheKey& key) const;
  std::size_t keyCount() const;

  const int maxCacheSize = defaultMaxCacheSize;

 private:
  std::unordered_map<CacheKey, std::vector<std::shared_ptr<coreml::MLMultiArray>>, CacheKeyHash>
      cache;
  mutable std::mutex mutex_;
};

}  // namespace drovan
