/*
 * Checks the memory layout helpers: padded strides, aligned allocation, views that share memory,
 * conversion to half precision and copies between layouts. The tests lean on the difference
 * between the logical index that number() and setNumber() take and the raw storage position behind
 * dataPointer(). In a padded array the two part ways after the first row.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "Shared/ML/ANEMemoryUtils.h"
#include "coreml/MLModelError.h"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using drovan::ANEMemoryUtils;
using Error = ANEMemoryUtils::ANEMemoryError;

TEST(ANEMemoryUtilsTest, OptimalStridesPadTheInnermostDimension) {
  using V = std::vector<std::int64_t>;
  // The innermost dimension is rounded up to a multiple of 16 elements: 3001 becomes 188 * 16 =
  // 3008, and each outer stride is built from that. 32 is already a multiple and stays.
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({1, 80, 3001}), (V{80 * 3008, 3008, 1}));
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({3, 5}), (V{16, 1}));
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({2, 32}), (V{32, 1}));
  // A single dimension has no following row to align, so no padding shows in its stride.
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({7}), (V{1}));
  EXPECT_TRUE(ANEMemoryUtils::calculateOptimalStrides({}).empty());
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float16), 2u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4u);
}

TEST(ANEMemoryUtilsTest, AlignedArraysAreAlignedPaddedAndCleared) {
  struct Case {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType type;
    std::vector<std::int64_t> strides;
  } cases[] = {
      {{1}, MLMultiArrayDataType::float32, {1}},
      {{3, 5}, MLMultiArrayDataType::float32, {16, 1}},
      {{2, 3}, MLMultiArrayDataType::float16, {16, 1}},
  };
  for (const auto& c : cases) {
    auto a = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->dataPointer()) % 64, 0u);
    EXPECT_EQ(a->strides(), c.strides);
    EXPECT_EQ(a->shape(), c.shape);
    // Goes through logical indexes, so it covers the data elements and not the padding between
    // rows.
    for (std::int64_t k = 0; k < a->count(); ++k) EXPECT_EQ(a->number(k), 0.0);
  }
  // The padded element after each row is storage, not data.
  auto a = ANEMemoryUtils::createAlignedArray({3, 5}, MLMultiArrayDataType::float32, true);
  // Logical index 5 is row 1, column 0 of {3, 5}; with a row stride of 16 it is stored at position
  // 16.
  a->setNumber(5, 7.0);
  EXPECT_EQ(static_cast<float*>(a->dataPointer())[16], 7.0f);
  // An empty shape is refused with the runtime's own error type, not with ANEMemoryError.
  EXPECT_THROW(ANEMemoryUtils::createAlignedArray({}, MLMultiArrayDataType::float32, true),
               coreml::MLModelError);
}

// A view is bounded by the last element it can reach. Shape {16, 8} with strides {1, 16} reaches
// 15 * 1 + 7 * 16 = 127, past the 64 floats, although stride 0 times dimension 0 is only 16.
TEST(ANEMemoryUtilsTest, ZeroCopyViewBoundsAndAliasing) {
  auto source = MLMultiArray::make({64}, MLMultiArrayDataType::float32);
  for (int k = 0; k < 64; ++k) source->setNumber(k, k);
  // Exactly reaching the end works; one element further does not.
  auto view = ANEMemoryUtils::createZeroCopyView(source, 32, {2, 16});
  // View index 17 is source index 32 + 17 = 49.
  EXPECT_EQ(view->number(17), 49.0);
  view->setNumber(0, -1);
  EXPECT_EQ(source->number(32), -1.0);
  try {
    ANEMemoryUtils::createZeroCopyView(source, 33, {2, 16});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.errorCase(), Error::Case::invalidShape);
    EXPECT_EQ(e.description(), "Invalid shape for ANE-aligned array.");
  }
  // Given strides that reach beyond stride 0 × dimension 0 are bounded by their true reach.
  EXPECT_THROW(
      ANEMemoryUtils::createZeroCopyView(source, 0, {16, 8}, std::vector<std::int64_t>{1, 16}),
      Error);
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, -1, {4}), Error);
  // The view keeps its source's memory alive.
  std::weak_ptr<MLMultiArray> weak = source;
  // Drops the test's only owning reference; the weak pointer does not count as one, so whatever
  // keeps the array alive now is the view.
  source.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(view->number(1), 33.0);
}

TEST(ANEMemoryUtilsTest, ConvertToFloat16HonoursStrides) {
  auto src = ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
  // 65504 is the largest finite half-precision value, and 1e-8 is less than half of the smallest
  // subnormal, so it rounds to zero.
  std::vector<float> v = {0.1f, 1.0f, -2.5f, 65504.0f, 1e-8f, 3.0f};
  src->copyFromFloats(v.data());
  auto h = ANEMemoryUtils::convertToFloat16(*src);
  EXPECT_EQ(h->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(h->strides(), (std::vector<std::int64_t>{16, 1}));
  EXPECT_NEAR(h->number(0), 0.0999755859375, 1e-12);
  // Index 3 starts row 1, at storage position 16 in both arrays. A conversion of six consecutive
  // elements would read padding instead.
  EXPECT_EQ(h->number(3), 65504.0);
  EXPECT_EQ(h->number(4), 0.0);
  auto i = MLMultiArray::make({2}, MLMultiArrayDataType::int32);
  try {
    ANEMemoryUtils::convertToFloat16(*i);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e, Error(Error::Case::unsupportedDataType));
  }
}

TEST(ANEMemoryUtilsTest, StrideAwareCopyBetweenLayouts) {
  auto dense = MLMultiArray::make({2, 2, 3}, MLMultiArrayDataType::float32);
  for (int k = 0; k < 12; ++k) dense->setNumber(k, k + 1);
  // Rows of three floats start at 0, 16, 32 and 48 here, so a flat copy of twelve elements would
  // put most of them in the wrong place.
  auto padded = ANEMemoryUtils::createAlignedArray({2, 2, 3}, MLMultiArrayDataType::float32, true);
  ANEMemoryUtils::strideAwareCopy(*dense, *padded);
  EXPECT_EQ(padded->toFloats(), dense->toFloats());
  auto again = ANEMemoryUtils::createAlignedArray({2, 2, 3}, MLMultiArrayDataType::float32, true);
  ANEMemoryUtils::strideAwareCopy(*padded, *again);  // equal strides: one block
  EXPECT_EQ(again->toFloats(), dense->toFloats());
  auto other = MLMultiArray::make({2, 2, 3}, MLMultiArrayDataType::int32);
  EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(*dense, *other), Error);
  // Twelve elements as well, but the shapes must match, not just the counts.
  auto wrong = MLMultiArray::make({2, 3, 2}, MLMultiArrayDataType::float32);
  EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(*dense, *wrong), Error);
}
