/*
 * Exercises the optimizer's buffer pool, its clamped copy and its zero-copy view. Each test builds
 * its own optimizer, so no pooled buffer carries over to the next. The pool is judged by pointer
 * identity and by its count, the copy by the values left in the destination.
 */
#include <gtest/gtest.h>

#include "Shared/ML/ANEMemoryOptimizer.h"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using drovan::ANEMemoryOptimizer;
using Error = drovan::ANEMemoryUtils::ANEMemoryError;

TEST(ANEMemoryOptimizerTest, PooledBuffersAreReusedPerKeyAndReplacedOnMismatch) {
  ANEMemoryOptimizer opt;
  auto a = opt.getPooledBuffer("h", {1, 640}, MLMultiArrayDataType::float32);
  a->setNumber(0, 5);
  auto b = opt.getPooledBuffer("h", {1, 640}, MLMultiArrayDataType::float32);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->number(0), 5.0);  // handed back unchanged, not cleared
  // A new shape under the same key replaces the held buffer. `a` is still referenced here, so the
  // new array cannot land on its address by chance.
  auto c = opt.getPooledBuffer("h", {2, 640}, MLMultiArrayDataType::float32);
  EXPECT_NE(a, c);
  EXPECT_EQ(opt.getPooledBuffer("h", {2, 640}, MLMultiArrayDataType::float32), c);
  // Replaces the held buffer even though shape and type match; the count stays 1 because the key
  // is the same.
  auto d = opt.initializePooledBuffer("h", {2, 640}, MLMultiArrayDataType::float32);
  EXPECT_NE(d, c);
  EXPECT_EQ(opt.pooledBufferCount(), 1u);
  // A failed creation leaves the pool as it was.
  EXPECT_THROW(opt.getPooledBuffer("h", {}, MLMultiArrayDataType::float32), Error);
  EXPECT_EQ(opt.getPooledBuffer("h", {2, 640}, MLMultiArrayDataType::float32), d);
  opt.clearBufferPool();
  EXPECT_EQ(opt.pooledBufferCount(), 0u);
}

TEST(ANEMemoryOptimizerTest, OptimizedCopyClampsAndPads) {
  ANEMemoryOptimizer opt;
  auto dst = MLMultiArray::make({8}, MLMultiArrayDataType::float32);
  std::vector<float> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int k = 0; k < 8; ++k) dst->setNumber(k, -1);
  opt.optimizedCopy(src, *dst, 3, true);  // 5 floats fit; nothing left to clear
  EXPECT_EQ(dst->toFloats(), (std::vector<float>{-1, -1, -1, 1, 2, 3, 4, 5}));
  // Writes indexes 1 and 2, then zeroes 3 to 7; index 0 lies before the offset and keeps its -1.
  opt.optimizedCopy(std::vector<float>{9, 9}, *dst, 1, true);
  EXPECT_EQ(dst->toFloats(), (std::vector<float>{-1, 9, 9, 0, 0, 0, 0, 0}));
  auto ints = MLMultiArray::make({4}, MLMultiArrayDataType::int32);
  opt.optimizedCopy(src, *ints, 0, true);
  // src[0] is 1, so a 0 here shows that the floats were not written into an int32 array.
  EXPECT_EQ(ints->number(0), 0.0);
  EXPECT_THROW(opt.optimizedCopy(src, *dst, 9, false), Error);
}

TEST(ANEMemoryOptimizerTest, ZeroCopyViewReportsInvalidArrayBounds) {
  ANEMemoryOptimizer opt;
  auto source = MLMultiArray::make({4, 16}, MLMultiArrayDataType::float32);
  // 32 + 2 * 16 = 64 is exactly the source's size; offset 33 would end at 65.
  auto view = opt.createZeroCopyView(source, {2, 16}, 32);
  EXPECT_EQ(view->dataPointer(), static_cast<float*>(source->dataPointer()) + 32);
  try {
    opt.createZeroCopyView(source, {2, 16}, 33);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.errorCase(), Error::Case::invalidArrayBounds);
    EXPECT_EQ(e.description(), "Array bounds exceeded for zero-copy view.");
  }
}
