/*
 * Checks the vector, matrix and elementwise math routines on small arrays whose results can be
 * worked out by hand. The calls share a convention of pointer and stride pairs followed by an
 * element count, and several tests write results over their own input. Larger sums are compared
 * with double-precision accumulation, and the empty, NaN and tied cases are fixed explicitly. The
 * last test repeats the operand-order and index rules for doubles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "accelerate/VForce.h"
#include "accelerate/VectorOps.h"

using namespace accelerate;

TEST(VectorOpsTest, ArithmeticFollowsThePlatformOperandOrder) {
  const std::vector<float> a = {1, 2, 3, 4}, b = {10, 20, 30, 40};
  std::vector<float> c(4);
  // The first operand is the one subtracted: 10 - 1 = 9, not -9.
  vDSP_vsub(a.data(), 1, b.data(), 1, c.data(), 1, 4);  // B - A
  EXPECT_EQ(c, (std::vector<float>{9, 18, 27, 36}));
  vDSP_vdiv(a.data(), 1, b.data(), 1, c.data(), 1, 4);  // B / A
  EXPECT_EQ(c, (std::vector<float>{10, 10, 10, 10}));
  const float k = 0.5f;
  vDSP_vsma(a.data(), 1, &k, b.data(), 1, c.data(), 1, 4);  // A*k + B
  EXPECT_EQ(c, (std::vector<float>{10.5f, 21, 31.5f, 42}));
  vDSP_vmul(a.data(), 1, b.data(), 1, c.data(), 1, 4);
  EXPECT_EQ(c, (std::vector<float>{10, 40, 90, 160}));
  vDSP_vsq(a.data(), 1, c.data(), 1, 4);
  // The output is also the first input, so c becomes a² + a in place; the second element is 4 + 2
  // = 6.
  vDSP_vadd(c.data(), 1, a.data(), 1, c.data(), 1, 4);
  EXPECT_EQ(c, (std::vector<float>{2, 6, 12, 20}));
}

TEST(VectorOpsTest, StridesPickEveryNthElementIncludingPreEmphasisInPlaceShape) {
  // Pre-emphasis y[i] = x[i] - 0.97 x[i-1] as the front end writes it with vsma.
  const std::vector<float> x = {1, 2, 3, 4, 5};
  std::vector<float> y(5);
  const float last = 0.5f, coeff = -0.97f;
  // The first sample has no predecessor in this block, so it uses the last sample of the previous
  // one: 1 - 0.97·0.5 = 0.515.
  y[0] = x[0] + coeff * last;
  // Passing x and x + 1 as the two inputs pairs each sample with the one before it. Four results
  // fill y[1] to y[4]; a count of 5 would read past the end of x.
  vDSP_vsma(x.data(), 1, &coeff, x.data() + 1, 1, y.data() + 1, 1, 4);
  for (int i = 1; i < 5; ++i) EXPECT_FLOAT_EQ(y[i], x[i] - 0.97f * x[i - 1]);
  EXPECT_FLOAT_EQ(y[0], 1 - 0.97f * 0.5f);

  std::vector<float> strided = {1, -1, 2, -1, 3, -1};
  float sum = 0;
  vDSP_sve(strided.data(), 2, &sum, 3);
  EXPECT_EQ(sum, 6);
  // Starting at offset 1 with stride 2 clears elements 1, 3 and 5 and leaves the values between
  // them alone.
  vDSP_vclr(strided.data() + 1, 2, 3);
  EXPECT_EQ(strided, (std::vector<float>{1, 0, 2, 0, 3, 0}));
  const float seven = 7;
  vDSP_vfill(&seven, strided.data(), 2, 3);
  EXPECT_EQ(strided, (std::vector<float>{7, 0, 7, 0, 7, 0}));
}

TEST(VectorOpsTest, ReductionsMatchDoublePrecisionReferences) {
  // An odd length leaves a remainder for code that works in vector-sized blocks, so the tail is
  // covered too.
  std::vector<float> v(10007);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.01f * i) * 0.7f + 0.1f;
  double s = 0, s2 = 0;
  for (float x : v) {
    s += x;
    s2 += double(x) * x;
  }
  float r;
  vDSP_sve(v.data(), 1, &r, v.size());
  EXPECT_NEAR(r, s, 1e-3);
  vDSP_svesq(v.data(), 1, &r, v.size());
  EXPECT_NEAR(r, s2, 1e-3);
  vDSP_meanv(v.data(), 1, &r, v.size());
  EXPECT_NEAR(r, s / v.size(), 1e-6);
  vDSP_rmsqv(v.data(), 1, &r, v.size());
  EXPECT_NEAR(r, std::sqrt(s2 / v.size()), 1e-6);
  vDSP_dotpr(v.data(), 1, v.data(), 1, &r, v.size());
  EXPECT_NEAR(r, s2, 1e-3);
  // An empty input must give 0 instead of the NaN that dividing zero by zero would produce.
  vDSP_rmsqv(v.data(), 1, &r, 0);
  EXPECT_EQ(r, 0.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN sample must come through, so a zero result is not a substitute for an invalid one.
  vDSP_rmsqv(&nan, 1, &r, 1);
  EXPECT_TRUE(std::isnan(r));
}

TEST(VectorOpsTest, MaxAndMinWithIndexTakeTheFirstOfEqualValuesAndScaleByStride) {
  const std::vector<float> v = {1, 5, 3, 5, -2, -2};
  float value;
  vDSP_Length index;
  // The value 5 stands at positions 1 and 3, and the earlier position is reported.
  vDSP_maxvi(v.data(), 1, &value, &index, v.size());
  EXPECT_EQ(value, 5);
  EXPECT_EQ(index, 1u);
  vDSP_minvi(v.data(), 1, &value, &index, v.size());
  EXPECT_EQ(value, -2);
  EXPECT_EQ(index, 4u);
  // Stride 2 visits 1, 3, -2: the index counts elements of the array, not of the walk.
  vDSP_maxvi(v.data(), 2, &value, &index, 3);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(index, 2u);
  // With no elements the result is the identity of a maximum, minus infinity, with index 0.
  vDSP_maxvi(v.data(), 1, &value, &index, 0);
  EXPECT_EQ(value, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(index, 0u);
  // A NaN in first place would block later comparisons if it were taken as the starting maximum,
  // so this order matters.
  const std::vector<float> withNaN = {std::nanf(""), 2, 7, std::nanf("")};
  vDSP_maxvi(withNaN.data(), 1, &value, &index, withNaN.size());
  EXPECT_EQ(value, 7);
  EXPECT_EQ(index, 2u);
}

TEST(VectorOpsTest, MatrixMovesTransposesAndComplexPacking) {
  // 3×4 source; copy the 2×3 block at (1, 1) into a 2×3 destination.
  std::vector<float> a(12);
  std::iota(a.begin(), a.end(), 0.0f);
  std::vector<float> c(6, -1);
  // Offset 5 is row 1, column 1 of a four-column matrix. The sizes that follow are 3 columns, 2
  // rows, then the row lengths 4 of the source and 3 of the destination.
  vDSP_mmov(a.data() + 5, c.data(), 3, 2, 4, 3);
  EXPECT_EQ(c, (std::vector<float>{5, 6, 7, 9, 10, 11}));

  std::vector<float> t(12);
  // The last two arguments give the shape of the result, 4 rows by 3 columns; t[1] is a[4], the
  // start of the second source row.
  vDSP_mtrans(a.data(), 1, t.data(), 1, 4, 3);  // 3×4 -> 4×3
  EXPECT_EQ(t, (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));

  const std::vector<float> signal = {1, 2, 3, 4, 5, 6};
  std::vector<float> re(3), im(3);
  DSPSplitComplex z{re.data(), im.data()};
  vDSP_ctoz(reinterpret_cast<const DSPComplex*>(signal.data()), 2, &z, 1, 3);
  EXPECT_EQ(re, (std::vector<float>{1, 3, 5}));
  EXPECT_EQ(im, (std::vector<float>{2, 4, 6}));
  std::vector<float> back(6);
  vDSP_ztoc(&z, 1, reinterpret_cast<DSPComplex*>(back.data()), 2, 3);
  EXPECT_EQ(back, signal);
  std::vector<float> mags(3);
  // Squared magnitudes, without a root: 3² + 4² gives 25.
  vDSP_zvmags(&z, 1, mags.data(), 1, 3);
  EXPECT_EQ(mags, (std::vector<float>{5, 25, 61}));
}

TEST(VectorOpsTest, ElementwiseTranscendentalsWorkInPlace) {
  std::vector<float> v = {0.0f, 1.0f, 4.0f};
  const int n = 3;
  // The steps build on each other in the same array. The last element goes 4, 2, e², 2 and finally
  // tanh(2), so a failure early on also shows up later.
  vvsqrtf(v.data(), v.data(), &n);
  EXPECT_EQ(v, (std::vector<float>{0, 1, 2}));
  vvexpf(v.data(), v.data(), &n);
  EXPECT_FLOAT_EQ(v[1], std::exp(1.0f));
  vvlogf(v.data(), v.data(), &n);
  EXPECT_FLOAT_EQ(v[2], 2.0f);
  vvtanhf(v.data(), v.data(), &n);
  EXPECT_FLOAT_EQ(v[2], std::tanh(2.0f));
}

TEST(VectorOpsTest, DoubleFormsKeepTheSameRules) {
  const std::vector<double> a = {1, 2, 3, 2}, b = {10, 20, 30, 40};
  std::vector<double> c(4);
  vDSP_vsubD(a.data(), 1, b.data(), 1, c.data(), 1, 4);
  EXPECT_EQ(c, (std::vector<double>{9, 18, 27, 38}));
  vDSP_vdivD(a.data(), 1, b.data(), 1, c.data(), 1, 4);
  EXPECT_EQ(c, (std::vector<double>{10, 10, 10, 20}));
  double v;
  vDSP_Length i;
  vDSP_maxviD(a.data(), 1, &v, &i, 4);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(i, 2u);
  // 10 + 40 + 90 + 80 = 220, which a double holds exactly.
  vDSP_dotprD(a.data(), 1, b.data(), 1, &v, 4);
  EXPECT_EQ(v, 220);
  std::vector<double> e = {0.0, 1.0};
  const int n = 2;
  vvexp(e.data(), e.data(), &n);
  vvlog(e.data(), e.data(), &n);
  EXPECT_NEAR(e[1], 1.0, 1e-15);
}
