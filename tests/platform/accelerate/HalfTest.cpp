/*
 * Checks conversion between 32-bit floats and 16-bit halves at the level of bit patterns. Chosen
 * values fix the rounding rules, a sweep over the 65536 half patterns proves the round trip, and
 * the processor and portable routines are compared with each other. The image-style calls at the
 * end add row strides and size checks on top of the same conversion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "accelerate/Half.h"
#include "platform/CpuFeatures.h"

using namespace accelerate;

namespace {

// Copies the representation so that comparisons can tell -0 from +0 and match NaNs, neither of
// which float equality does.
std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float fromBits(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

}  // namespace

TEST(HalfTest, KnownValuesRoundToNearestEven) {
  struct Case {
    float value;
    Float16Bits half;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Halves just above 1 are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3C00 and 0x3C01, and
  // the even pattern wins. At the top, 65520 is midway between 65504 and 65536, which no finite
  // half can hold.
  for (const Case& c : {
           Case{0.0f, 0x0000},
           Case{-0.0f, 0x8000},
           Case{1.0f, 0x3C00},
           Case{-2.0f, 0xC000},
           Case{65504.0f, 0x7BFF},   // the largest half survives
           Case{65519.99f, 0x7BFF},  // below the rounding boundary
           Case{65520.0f, 0x7C00},   // rounds up into infinity
           Case{1e9f, 0x7C00},
           Case{-inf, 0xFC00},
           Case{inf, 0x7C00},
           Case{std::ldexp(1.0f, -24), 0x0001},         // smallest subnormal
           Case{std::ldexp(1.0f, -25), 0x0000},         // tie to even: down to zero
           Case{std::ldexp(3.0f, -26), 0x0001},         // above the tie: up
           Case{std::ldexp(1023.0f, -24), 0x03FF},      // largest subnormal
           Case{std::ldexp(1.0f, -14), 0x0400},         // smallest normal
           Case{1.0f + std::ldexp(1.0f, -11), 0x3C00},  // tie: stays even
           Case{1.0f + std::ldexp(3.0f, -11), 0x3C02},  // tie: rounds up to even
           Case{0.1f, 0x2E66},
       }) {
    EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
    // A count of 1 puts a lone element through the array routine, which must agree with the scalar
    // one.
    Float16Bits viaBulk = 0;
    convertFloatToHalf(&c.value, &viaBulk, 1);
    EXPECT_EQ(viaBulk, c.half) << c.value;
  }
  EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(halfToFloat(0x7BFF), 65504.0f);
  EXPECT_EQ(halfToFloat(0xFC00), -inf);
  // Equality would accept +0 here, so the sign bit is tested instead.
  EXPECT_TRUE(std::signbit(halfToFloat(0x8000)));
}

TEST(HalfTest, EveryHalfWidensExactlyAndNarrowsBack) {
  std::vector<Float16Bits> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<Float16Bits>(i);
  std::vector<float> wide(all.size());
  convertHalfToFloat(all.data(), wide.data(), all.size());
  std::vector<Float16Bits> back(all.size());
  convertFloatToHalf(wide.data(), back.data(), wide.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // An exponent field of all ones means NaN when the fraction is nonzero and infinity when it is
    // zero, so 0x7C00 and 0xFC00 take the exact-match branch.
    const bool isNaN = (i & 0x7C00) == 0x7C00 && (i & 0x03FF) != 0;
    if (isNaN) {
      EXPECT_TRUE(std::isnan(wide[i])) << i;
      // Setting the quiet bit turns 0x7C01 into 0x7E01, so signalling patterns do not come back
      // unchanged.
      EXPECT_EQ(back[i], static_cast<Float16Bits>(i | 0x0200)) << i;  // made quiet, payload kept
    } else {
      EXPECT_EQ(back[i], all[i]) << i;
    }
  }
}

TEST(HalfTest, ProcessorAndPortablePathsGiveTheSameBits) {
  // The skip has to come before the F16C routines run, because a processor without those
  // instructions would fault on them.
  if (!platform::hasF16C()) GTEST_SKIP() << "this processor has no F16C instructions";
  std::mt19937 rng(11);
  std::vector<float> values;
  for (int i = 0; i < 200000; ++i) values.push_back(fromBits(rng()));  // every class of float
  for (float v :
       {0.0f, -0.0f, 65504.0f, 65520.0f, std::ldexp(1.0f, -25), std::ldexp(1.0f, -24),
        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::signaling_NaN(),
        std::numeric_limits<float>::denorm_min()})
    values.push_back(v);
  // Its payload bit lies below the ten fraction bits a half keeps, so plain truncation would leave
  // the pattern of an infinity.
  values.push_back(fromBits(0x7F800001u));  // signalling NaN with the lowest payload
  std::vector<Float16Bits> a(values.size()), b(values.size());
  detail::convertFloatToHalfF16C(values.data(), a.data(), values.size());
  detail::convertFloatToHalfPortable(values.data(), b.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(a[i], b[i]) << std::hex << bits(values[i]);

  std::vector<Float16Bits> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<Float16Bits>(i);
  std::vector<float> x(all.size()), y(all.size());
  detail::convertHalfToFloatF16C(all.data(), x.data(), all.size());
  detail::convertHalfToFloatPortable(all.data(), y.data(), all.size());
  // Bits are compared because a NaN never equals itself as a float.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(bits(x[i]), bits(y[i])) << i;
}

TEST(HalfTest, PlanarImageConversionsWalkRowsAndCheckSizes) {
  // Two rows of 3 values, rows padded to 4 elements.
  std::vector<float> src = {1, 2, 3, -9, 0.5f, -0.5f, 65504, -9};
  std::vector<Float16Bits> half(8, 0xFFFF);
  // The fields are data, height, width and bytes per row: 3 values are used from each 16-byte row.
  vImage_Buffer s{src.data(), 2, 3, 4 * sizeof(float)};
  vImage_Buffer h{half.data(), 2, 3, 4 * sizeof(Float16Bits)};
  ASSERT_EQ(vImageConvert_PlanarFtoPlanar16F(&s, &h, kvImageNoFlags), kvImageNoError);
  EXPECT_EQ(half[3], 0xFFFF);  // padding untouched
  std::vector<float> back(8, -1);
  vImage_Buffer b{back.data(), 2, 3, 4 * sizeof(float)};
  ASSERT_EQ(vImageConvert_Planar16FtoPlanarF(&h, &b, kvImageNoFlags), kvImageNoError);
  EXPECT_EQ(back, (std::vector<float>{1, 2, 3, -1, 0.5f, -0.5f, 65504, -1}));
  // One row against the source's two makes the heights differ, which must be reported as an error.
  vImage_Buffer wrong{back.data(), 1, 3, 4 * sizeof(float)};
  EXPECT_EQ(vImageConvert_Planar16FtoPlanarF(&h, &wrong, kvImageNoFlags),
            kvImageBufferSizeMismatch);
}
