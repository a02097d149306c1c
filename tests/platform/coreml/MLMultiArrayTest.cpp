/*
 * Checks the array container: how shape and strides turn into element offsets, which arguments the
 * constructor and accessors refuse, and how element types convert on reading and writing. Arrays
 * come in two forms, one that allocates dense storage and one laid over caller memory with
 * explicit strides, and both go through the same accessors. Refused input is expected to surface
 * as MLModelError. The later tests cover the half-precision conversion functions directly and the
 * feature value that wraps an array.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "coreml/Float16.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModelError.h"
#include "coreml/MLMultiArray.h"

using coreml::MLModelError;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The values split into a family bit and an element width: 65552 is 0x10000 + 16, 65600 is 0x10000
// + 64, and 131104 is 0x20000 + 32.
TEST(MLMultiArrayTest, DataTypeCodesAreThePlatformValues) {
  EXPECT_EQ(static_cast<long>(MLMultiArrayDataType::float16), 65552);
  EXPECT_EQ(static_cast<long>(MLMultiArrayDataType::float32), 65568);
  EXPECT_EQ(static_cast<long>(MLMultiArrayDataType::float64), 65600);
  EXPECT_EQ(static_cast<long>(MLMultiArrayDataType::int32), 131104);
}

TEST(MLMultiArrayTest, CreatedClearedWithDenseStrides) {
  MLMultiArray a({2, 3, 4}, MLMultiArrayDataType::float32);
  EXPECT_EQ(a.count(), 24);
  // A dense stride is the product of the later dimensions: 3 * 4 = 12, then 4, then 1.
  EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{12, 4, 1}));
  EXPECT_TRUE(a.isContiguous());
  for (int k = 0; k < 24; ++k) EXPECT_EQ(a[k], 0.0);
  // Offset 1 * 12 + 2 * 4 + 3 = 23, the last element, so the raw pointer and the flat index must
  // both find it there.
  a.setNumber(std::vector<std::int64_t>{1, 2, 3}, 5.5);
  EXPECT_EQ(static_cast<float*>(a.dataPointer())[23], 5.5f);
  EXPECT_EQ(a.number(23), 5.5);
}

TEST(MLMultiArrayTest, RejectsBadShapesAndIndices) {
  EXPECT_THROW(MLMultiArray({}, MLMultiArrayDataType::float32), MLModelError);
  EXPECT_THROW(MLMultiArray({2, -3}, MLMultiArrayDataType::float32), MLModelError);
  EXPECT_THROW(MLMultiArray({-1}, MLMultiArrayDataType::int32), MLModelError);
  EXPECT_THROW(
      MLMultiArray({std::numeric_limits<std::int64_t>::max(), 4}, MLMultiArrayDataType::float32),
      MLModelError);
  // Dense strides of these overflow before the size is checked (UBSan catches the product).
  EXPECT_THROW(
      MLMultiArray({2, std::numeric_limits<std::int64_t>::max(), 4}, MLMultiArrayDataType::float32),
      MLModelError);
  EXPECT_THROW(MLMultiArray({1 << 30, 1 << 30, 1 << 30, 1 << 30}, MLMultiArrayDataType::int32),
               MLModelError);
  // 7 is not an enumerator, so the constructor has to check the type code rather than assume it is
  // known.
  EXPECT_THROW(MLMultiArray({2}, static_cast<MLMultiArrayDataType>(7)), MLModelError);
  MLMultiArray a({2, 2}, MLMultiArrayDataType::int32);
  EXPECT_THROW(a.number(4), MLModelError);
  EXPECT_THROW(a.number(-1), MLModelError);
  // The offset 0 * 2 + 2 = 2 lies inside the storage, so this throws only if the index is checked
  // per dimension and not just against the count.
  EXPECT_THROW(a.number(std::vector<std::int64_t>{0, 2}), MLModelError);
}

TEST(MLMultiArrayTest, ZeroDimensionMakesAnEmptyArray) {
  using Shape = std::vector<std::int64_t>;
  // Strides still follow the product rule when a dimension is zero: {2, 0, 4} gives 0 * 4 = 0,
  // then 4, then 1.
  const struct {
    Shape shape;
    Shape strides;  // empty: a dense array the constructor allocates
    Shape expectedStrides;
  } cases[] = {
      {{0}, {}, {1}},
      {{2, 0}, {}, {0, 1}},
      {{0, 3}, {}, {3, 1}},
      {{2, 0, 4}, {}, {0, 4, 1}},
      {{3, 0}, {16, 1}, {16, 1}},  // rows of caller memory, none of them used
      {{0, 5}, {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    for (auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16,
                      MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
      std::vector<float> memory(8, 7.0f);  // caller storage that must stay untouched
      auto a = c.strides.empty() ? MLMultiArray::make(c.shape, type)
                                 : MLMultiArray::make(memory.data(), c.shape, type, c.strides);
      EXPECT_EQ(a->count(), 0);
      EXPECT_EQ(a->storageByteLength(), 0u);
      EXPECT_EQ(a->shape(), c.shape);
      EXPECT_EQ(a->strides(), c.expectedStrides);
      // An empty array still hands out a usable address, so callers need no null check.
      EXPECT_NE(a->dataPointer(), nullptr);
      EXPECT_TRUE(a->toFloats().empty());
      EXPECT_THROW(a->number(0), MLModelError);
      EXPECT_THROW(a->setNumber(0, 1.0), MLModelError);
      // An index of the right rank made of zeros is still out of range, because a dimension of
      // size 0 has no index 0.
      EXPECT_THROW(a->number(Shape(c.shape.size(), 0)), MLModelError);
      EXPECT_THROW(a->setNumber(Shape(c.shape.size(), 0), 1.0), MLModelError);
      // The copies move nothing in either direction, even with a buffer of values at hand.
      std::vector<float> outFloats(4, -1.0f);
      std::vector<std::int32_t> outInts(4, -1);
      const std::vector<float> inFloats(4, 3.0f);
      const std::vector<std::int32_t> inInts(4, 3);
      a->copyToFloats(outFloats.data());
      a->copyToInt32(outInts.data());
      a->copyFromFloats(inFloats.data());
      a->copyFromInt32(inInts.data());
      EXPECT_EQ(outFloats, std::vector<float>(4, -1.0f));
      EXPECT_EQ(outInts, std::vector<std::int32_t>(4, -1));
      EXPECT_EQ(memory, std::vector<float>(8, 7.0f));
    }
  }
  // Negative sizes stay refused, and the other dimensions of an empty shape keep their bound.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  EXPECT_THROW(MLMultiArray({0, -1}, MLMultiArrayDataType::float32), MLModelError);
  // The total would be 0, yet huge * 4 overflows in the strides, so the bound must hold before the
  // zero hides it.
  EXPECT_THROW(MLMultiArray({0, huge, 4}, MLMultiArrayDataType::float32), MLModelError);
  float word = 0;
  EXPECT_THROW(MLMultiArray(&word, {0, 2}, MLMultiArrayDataType::float32, {-1, 1}), MLModelError);
  EXPECT_THROW(MLMultiArray(nullptr, {0}, MLMultiArrayDataType::float32, {1}), MLModelError);
}

TEST(MLMultiArrayTest, CallerMemoryWithStridesAndDeallocator) {
  int freed = 0;
  auto* storage = new float[3 * 16]();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 5; ++c) storage[r * 16 + c] = static_cast<float>(r * 10 + c);
  }
  {
    MLMultiArray a(storage, {3, 5}, MLMultiArrayDataType::float32, {16, 1}, [&](void* p) {
      ++freed;
      delete[] static_cast<float*>(p);
    });
    EXPECT_FALSE(a.isContiguous());
    EXPECT_EQ(a.number(7), 12.0);  // row 1, column 2
    // The length ends at the last element used, not at the end of the last row: (2 * 16 + 5) * 4 =
    // 148 bytes.
    EXPECT_EQ(a.storageByteLength(), (2 * 16 + 5) * 4u);
    auto v = a.toFloats();
    EXPECT_EQ(v[14], 24.0f);
  }
  // The array went out of scope above, and the deallocator must have run exactly once.
  EXPECT_EQ(freed, 1);
  float local[4] = {1, 2, 3, 4};
  MLMultiArray view(local, {2, 2}, MLMultiArrayDataType::float32, {1, 2});  // column-major view
  // Flat indices follow the logical row-major order: index 1 is row 0, column 1, at offset 1 * 2 =
  // 2, which holds 3.
  EXPECT_EQ(view.number(1), 3.0);
  EXPECT_THROW(MLMultiArray(nullptr, {2}, MLMultiArrayDataType::float32, {1}), MLModelError);
  // One dimension with two strides is refused; the counts have to match.
  EXPECT_THROW(MLMultiArray(local, {2}, MLMultiArrayDataType::float32, {1, 1}), MLModelError);
}

TEST(MLMultiArrayTest, Float16AndInt32ElementAccess) {
  MLMultiArray h({3}, MLMultiArrayDataType::float16);
  h.setNumber(0, 1.0 / 3.0);
  h.setNumber(1, 70000.0);  // beyond half range
  h.setNumber(2, -0.0);
  EXPECT_NEAR(h.number(0), 0.333251953125, 1e-12);
  EXPECT_TRUE(std::isinf(h.number(1)));
  // The bits are compared because -0.0 == 0.0 would hide a lost sign.
  EXPECT_EQ(static_cast<std::uint16_t*>(h.dataPointer())[2], 0x8000);
  MLMultiArray i({2}, MLMultiArrayDataType::int32);
  // Conversion to int32 truncates toward zero and clamps at the type's limits instead of wrapping.
  i.setNumber(0, -3.7);
  i.setNumber(1, 1e12);
  EXPECT_EQ(i.number(0), -3);
  EXPECT_EQ(i.number(1), 2147483647);
}

TEST(MLMultiArrayTest, HalfConversionRoundsToNearestEvenAndKeepsSpecials) {
  struct Case {
    float in;
    // 65520 lies halfway between 65504 and 65536, so it rounds to infinity. 2.98e-8 is just under
    // half the smallest subnormal and becomes zero. 1 + 3 * 2^-11 lies between 0x3C01 and 0x3C02
    // and takes the even one.
    std::uint16_t bits;
  } cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {5.960464477539063e-8f, 0x0001},  // smallest subnormal
      {2.98e-8f, 0x0000},
      {1.0009765625f, 0x3C01},
      {1.00048828125f, 0x3C00},  // tie to even
      {1.00146484375f, 0x3C02},  // tie to even (up)
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {std::nanf("1"), 0x7E00},
  };
  for (const auto& c : cases) EXPECT_EQ(coreml::floatToHalf(c.in), c.bits) << c.in;
  EXPECT_EQ(coreml::halfToFloat(0x0001), 5.960464477539063e-8f);
  EXPECT_EQ(coreml::halfToFloat(0x3555), 0.333251953125f);
  EXPECT_TRUE(std::isnan(coreml::halfToFloat(0x7E00)));
}

TEST(MLMultiArrayTest, FeatureValuesShareTheArray) {
  auto a = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
  auto v = coreml::MLFeatureValue::make(a);
  EXPECT_EQ(v->type(), coreml::MLFeatureType::multiArray);
  // Compares pointers, so the feature value must hold the same array and not a copy.
  EXPECT_EQ(v->multiArrayValue(), a);
  auto s = coreml::MLFeatureValue::make(std::string("x"));
  EXPECT_EQ(s->multiArrayValue(), nullptr);
}
