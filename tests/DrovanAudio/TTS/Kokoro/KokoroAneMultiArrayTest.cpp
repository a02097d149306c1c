/*
 * Exercises the helpers that allocate, fill, convert and read back Core ML arrays, comparing
 * strides, raw bytes and values. Most arrays here come from the helpers and are dense and
 * row-major; the last test wraps a plain vector with hand-chosen strides, so conversions have to
 * follow the strides and not the memory order. Value checks go through floatValues, which makes
 * arrays of different element types comparable.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneMultiArray.h"

namespace drovan {
namespace multi_array_test {
namespace {

namespace M = KokoroAneMultiArray;
using coreml::MLMultiArray;
using Type = coreml::MLMultiArrayDataType;

TEST(KokoroAneMultiArrayTest, AlignedZeroedRowMajorBuffers) {
  const auto half = M::makeAlignedMultiArray({1, 3}, Type::float16);
  EXPECT_EQ(half->strides(), (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(half->dataPointer()) % 64, 0u);
  const auto* bytes = static_cast<const unsigned char*>(half->dataPointer());
  // Three half-precision values take 3 * 2 = 6 bytes; the slack allocated behind them has to be
  // zeroed as well.
  for (std::size_t i = 0; i < 6 + M::slackBytes; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(M::makeAlignedMultiArray({2, 3, 4}, Type::float32)->strides(),
            (std::vector<std::int64_t>{12, 4, 1}));
  EXPECT_EQ(M::makeAlignedMultiArray({2, 2}, Type::float64)->count(), 4);
}

TEST(KokoroAneMultiArrayTest, FillsConvertsAndReadsBack) {
  // All three are exact in half precision, 65504 being its largest finite value, so the round trip
  // can be compared for equality.
  const std::vector<float> values = {0.5f, 1.0f, 65504.0f};
  const auto single = M::makeFloat32Array({1, 3}, values);
  const auto half = M::float16Copy(*single, {1, 3});
  EXPECT_EQ(half->dataType(), Type::float16);
  EXPECT_EQ(M::floatValues(*half), values);
  const auto again = M::float16Copy(*half, {3});
  EXPECT_EQ(std::memcmp(again->dataPointer(), half->dataPointer(), 6), 0);
  EXPECT_EQ(M::floatValues(*M::float32Copy(*half, {3, 1})), values);

  const std::vector<float> fine = {0.1f, -2.7f, 3.14159f};
  const auto rounded = M::floatValues(*M::makeFloat16Array({3}, fine));
  // Between 2 and 4 neighbouring half-precision values lie 2^-9, about 0.00195, apart, so rounding
  // to nearest stays well inside this tolerance.
  for (std::size_t i = 0; i < fine.size(); ++i) EXPECT_NEAR(rounded[i], fine[i], 2e-3f);
  const std::vector<std::int32_t> ids = {0, 7, -1};
  EXPECT_EQ(M::floatValues(*M::makeInt32Array({3}, ids)), (std::vector<float>{0, 7, -1}));
  EXPECT_EQ(M::float32Copy(*M::makeInt32Array({3}, ids), {3})->number(1), 7.0);

  // A count that differs from the shape is refused.
  EXPECT_THROW(M::makeFloat32Array({2, 2}, values), KokoroAneError);
  EXPECT_THROW(M::float16Copy(*single, {2, 2}), KokoroAneError);
  // Zero elements do match the empty list, so it is the zero dimension itself that is refused.
  EXPECT_THROW(M::makeFloat32Array({0, 3}, {}), platform::Error);
}

TEST(KokoroAneMultiArrayTest, StridedArraysGoElementByElement) {
  // Shape [2, 5] over rows 6 apart: the linear order skips the padding.
  std::vector<float> storage = {0, 1, 2, 3, 4, -9, 5, 6, 7, 8, 9, -9};
  MLMultiArray strided(storage.data(), {2, 5}, Type::float32, {6, 1});
  EXPECT_FALSE(M::isRowMajorContiguous(strided));
  const std::vector<float> linear = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(M::floatValues(strided), linear);
  EXPECT_EQ(M::floatValues(*M::float16Copy(strided, {10})), linear);
  EXPECT_EQ(M::floatValues(*M::float32Copy(strided, {2, 5})), linear);

  MLMultiArray dense(storage.data(), {1, 5}, Type::float32, {5, 1});
  MLMultiArray loose(storage.data(), {1, 5}, Type::float32, {7, 1});
  EXPECT_TRUE(M::isRowMajorContiguous(dense));
  EXPECT_TRUE(M::isRowMajorContiguous(loose));  // a size-1 dimension's stride is free

  auto target = M::makeAlignedMultiArray({4}, Type::float32);
  // Five elements do not fit a target of four; copying only part of the ten source elements is
  // allowed.
  EXPECT_THROW(M::copyElementwise(strided, *target, 5), KokoroAneError);
  M::copyElementwise(strided, *target, 4);
  EXPECT_EQ(M::floatValues(*target), (std::vector<float>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace multi_array_test
}  // namespace drovan
