/*
 * Recycles aligned arrays so that repeated requests for one shape and type can avoid a new
 * allocation. getArray takes an array out of the pool, and returnArray puts it back if its key has
 * room; prewarm fills keys ahead of use. An array in use is not tracked, so the pool knows only
 * what has been returned or prewarmed. The lock is held during allocation too.
 */
#include "Shared/ML/MLArrayCache.h"

#include <algorithm>

#include "Shared/ML/ANEMemoryUtils.h"

namespace drovan {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
  std::size_t h = std::hash<std::size_t>{}(key.shape.size());
  // Each step folds in the hash so far, so the order of dimensions counts: [2, 3] and [3, 2] are
  // mixed differently.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  for (auto d : key.shape) mix(std::hash<std::int64_t>{}(d));
  mix(std::hash<long>{}(static_cast<long>(key.dataType)));
  return h;
}

MLArrayCache& MLArrayCache::shared() {
  static MLArrayCache instance;
  return instance;
}

std::shared_ptr<MLMultiArray> MLArrayCache::getArray(const std::vector<std::int64_t>& shape,
                                                     MLMultiArrayDataType dataType) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cache.find(CacheKey{shape, dataType});
  if (it != cache.end() && !it->second.empty()) {
    auto array = it->second.back();
    it->second.pop_back();
    return array;
  }
  return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

// Offer an array once and stop using it afterwards, because a later getArray may hand it to
// another caller.
void MLArrayCache::returnArray(std::shared_ptr<MLMultiArray> array) {
  if (!array) return;
  std::lock_guard<std::mutex> lock(mutex_);
  CacheKey key{array->shape(), array->dataType()};
  auto it = cache.find(key);
  std::size_t c = it == cache.end() ? 0 : it->second.size();
  // Counts the keys before this one is added, including those whose lists are now empty. With 3
  // keys the limit is 100 / 3 = 33; above 100 keys it is 0 and nothing is kept.
  std::size_t k = cache.size();
  std::size_t limit =
      k > 1 ? static_cast<std::size_t>(maxCacheSize) / k : static_cast<std::size_t>(maxCacheSize);
  if (c < limit) cache[key].push_back(std::move(array));
}

void MLArrayCache::prewarm(
    const std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>>& shapes) {
  const std::size_t m = shapes.size();
  if (m == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // One entry gets 5 arrays, 20 entries get 5 each, and 30 get 100 / 30 = 3 each.
  std::size_t per = m == 1 ? 5
                           : (m > static_cast<std::size_t>(maxCacheSize)
                                  ? 0
                                  : std::min<std::size_t>(5, maxCacheSize / m));
  for (const auto& [shape, type] : shapes) {
    std::vector<std::shared_ptr<MLMultiArray>> arrays;
    // The list is built aside, so a failure part way leaves the pool untouched for this entry and
    // the loop goes on.
    try {
      for (std::size_t k = 0; k < per; ++k)
        arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, type, true));
    } catch (...) {
      continue;
    }
    // Assigns rather than appends: arrays already pooled under this key are dropped.
    cache[CacheKey{shape, type}] = std::move(arrays);
  }
}

void MLArrayCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  cache.clear();
}

std::size_t MLArrayCache::pooledCount(const CacheKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cache.find(key);
  return it == cache.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache.size();
}

}  // namespace drovan
