/*
 * Checks how the array cache hands out, takes back and pre-fills arrays, grouped by shape and
 * element type. An array enters the pool only by being returned or prewarmed, and the number kept
 * per key shrinks as keys are added.
 */
#include <gtest/gtest.h>

#include "Shared/ML/MLArrayCache.h"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using drovan::MLArrayCache;

namespace {
const auto F32 = MLMultiArrayDataType::float32;
}

TEST(MLArrayCacheTest, ReturnedArraysComeBackMostRecentFirst) {
  MLArrayCache cache;
  auto a = cache.getArray({1, 4}, F32);
  auto b = cache.getArray({1, 4}, F32);
  // Both arrays are still held, so the second request had to yield another one.
  EXPECT_NE(a, b);
  EXPECT_EQ(cache.keyCount(), 0u);  // fresh arrays do not enter the pool
  cache.returnArray(a);
  cache.returnArray(b);
  EXPECT_EQ(cache.getArray({1, 4}, F32), b);
  EXPECT_EQ(cache.getArray({1, 4}, F32), a);
  EXPECT_NE(cache.getArray({1, 4}, MLMultiArrayDataType::float16)->dataType(), F32);
}

TEST(MLArrayCacheTest, ReturnLimitIsSplitOverKeys) {
  MLArrayCache cache;
  for (int k = 0; k < 120; ++k) cache.returnArray(MLMultiArray::make({1}, F32));
  EXPECT_EQ(cache.pooledCount({{1}, F32}), 100u);
  cache.clear();
  cache.returnArray(MLMultiArray::make({2}, F32));
  cache.returnArray(MLMultiArray::make({3}, F32));
  for (int k = 0; k < 50; ++k) cache.returnArray(MLMultiArray::make({1}, F32));
  EXPECT_EQ(cache.keyCount(), 3u);
  // The limit of 100 is divided by the three keys: 100 / 3 = 33, and the other 17 of the 50 are
  // not kept.
  EXPECT_EQ(cache.pooledCount({{1}, F32}), 33u);
}

TEST(MLArrayCacheTest, PrewarmSizesEntriesByTheirNumber) {
  MLArrayCache cache;
  cache.prewarm({{{1, 240000}, F32}, {{1}, MLMultiArrayDataType::int32}, {{2, 1, 640}, F32}});
  EXPECT_EQ(cache.pooledCount({{1, 240000}, F32}), 5u);
  EXPECT_EQ(cache.pooledCount({{2, 1, 640}, F32}), 5u);
  std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> many;
  for (int k = 1; k <= 21; ++k) many.push_back({{k}, F32});
  cache.prewarm(many);
  // 21 entries get 100 / 21 = 4 arrays each, where the short list above got 5.
  EXPECT_EQ(cache.pooledCount({{7}, F32}), 4u);
  // A failing entry is skipped and the rest still fill.
  cache.prewarm({{{}, F32}, {{9}, F32}});
  EXPECT_EQ(cache.pooledCount({{9}, F32}), 5u);
  many.clear();
  for (int k = 1; k <= 101; ++k) many.push_back({{k}, F32});
  cache.prewarm(many);
  // 100 / 101 = 0, and prewarming replaces what a key held, so the earlier four are gone.
  EXPECT_EQ(cache.pooledCount({{7}, F32}), 0u);
  // The 101 keys count even while empty, plus the three from the first prewarm.
  EXPECT_EQ(cache.keyCount(), 104u);
}
