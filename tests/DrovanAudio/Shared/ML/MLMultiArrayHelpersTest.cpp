/*
 * Checks filling and copying of multi-arrays over element types and over dense and padded layouts.
 * Results are read by logical index, except where the padding itself is inspected.
 */
#include <gtest/gtest.h>

#include "Shared/ML/ANEMemoryUtils.h"
#include "Shared/ML/MLMultiArrayHelpers.h"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TEST(MLMultiArrayHelpersTest, FillDenseAndPaddedArrays) {
  auto h = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float16);
  drovan::fill(*h, 1.5);  // float16 declines the fast path but is still filled
  for (int k = 0; k < 6; ++k) EXPECT_EQ(h->number(k), 1.5);
  drovan::fill(*h, 0);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(h->number(k), 0.0);
  auto i = MLMultiArray::make({3}, MLMultiArrayDataType::int32);
  // Conversion to int32 cuts towards zero: -7.9 becomes -7, not -8.
  drovan::fill(*i, -7.9);
  EXPECT_EQ(i->number(2), -7.0);
  auto padded =
      drovan::ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
  drovan::fill(*padded, 2.0);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(padded->number(k), 2.0);
  // Row 0 uses positions 0 to 2 and row 1 starts at 16, so position 3 is the first padding
  // element.
  EXPECT_EQ(static_cast<float*>(padded->dataPointer())[3], 0.0f);  // padding untouched
  // Leaves nothing to compare; the call just has to return without throwing.
  drovan::prefetchToNeuralEngine(*padded);
}

TEST(MLMultiArrayHelpersTest, CopyValuesAcrossLayoutsAndTypes) {
  auto src = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
  for (int k = 0; k < 6; ++k) src->setNumber(k, k * 0.5);
  auto same = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
  drovan::copyValues(*same, *src);
  EXPECT_EQ(same->toFloats(), src->toFloats());
  auto padded =
      drovan::ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float16, true);
  // Layout and type both change here. Multiples of 0.5 up to 2.5 are exact in half precision, so
  // strict equality holds.
  drovan::copyValues(*padded, *src);
  EXPECT_EQ(padded->toFloats(), src->toFloats());
}
