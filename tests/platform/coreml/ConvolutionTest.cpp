// Convolutions through each of the kernel's paths (depthwise, few input channels, pointwise,
// the library's) against a direct sum computed here, over strides, dilations and padding.
#include <gtest/gtest.h>

#include <cmath>

#include "ModelTestSupport.h"

using namespace coreml_test;
using mlmodel::DataType;
using mlmodel::MilWriter;
using Shape = std::vector<std::int64_t>;

namespace {

// A table of cases drives one test. For each case it generates input, weight and bias values,
// writes a model holding a single conv op, runs it, and compares shape and values with a plain
// nested-loop sum over the same vectors. The sum and the model share one weight layout, [cout, C /
// groups, kernel...], so a change to either side's indexing must be matched in the other.
// One-dimensional cases go through the two-dimensional loops with a height of 1. Both channel
// counts must be divisible by groups, which nothing checks.
struct ConvCase {
  const char* name;
  Shape x;  // [N, C, W] or [N, C, H, W]
  std::int64_t cout, groups;
  Shape kernel, strides, dilations, pads;  // pads: begin, end per spatial axis
};

// The values depend only on n and phase, so a failure repeats exactly, and neighbours differ, so
// an element read from the wrong place changes the sum.
std::vector<float> values(std::size_t n, float phase) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = std::sin(0.37f * k + phase);
  return v;
}

// The definition: out[n, co, oh, ow] = bias[co] + Σ w[co, ci, ki, kj] · x[n, g·cinG + ci,
// oh·sh + ki·dh − padTop, ow·sw + kj·dw − padLeft], zero outside.
std::vector<float> reference(const ConvCase& c, const std::vector<float>& x,
                             const std::vector<float>& w, const std::vector<float>& bias,
                             Shape& outShape) {
  const bool twoD = c.x.size() == 4;
  const std::int64_t N = c.x[0], C = c.x[1], H = twoD ? c.x[2] : 1, W = c.x.back();
  const std::int64_t kh = twoD ? c.kernel[0] : 1, kw = c.kernel.back();
  const std::int64_t sh = twoD ? c.strides[0] : 1, sw = c.strides.back();
  const std::int64_t dh = twoD ? c.dilations[0] : 1, dw = c.dilations.back();
  const std::int64_t pt = twoD ? c.pads[0] : 0, pb = twoD ? c.pads[1] : 0;
  // Width is the last axis in both ranks, so its pair is taken from the end: {0, 2, 3, 1} gives
  // top 0, bottom 2, left 3, right 1.
  const std::int64_t pl = c.pads[c.pads.size() - 2], pr = c.pads.back();
  // A dilated kernel spans (kh - 1) * dh + 1 rows, and the division drops a last partial stride.
  // Height 10 with pads 0 and 2, kernel 2, dilation 2 and stride 3 gives (12 - 2 - 1) / 3 + 1 = 4.
  // The padded input must be at least as long as that span.
  const std::int64_t OH = (H + pt + pb - (kh - 1) * dh - 1) / sh + 1;
  const std::int64_t OW = (W + pl + pr - (kw - 1) * dw - 1) / sw + 1;
  const std::int64_t cinG = C / c.groups, coutG = c.cout / c.groups;
  outShape = twoD ? Shape{N, c.cout, OH, OW} : Shape{N, c.cout, OW};
  std::vector<float> out;
  for (std::int64_t n = 0; n < N; ++n) {
    for (std::int64_t co = 0; co < c.cout; ++co) {
      for (std::int64_t oh = 0; oh < OH; ++oh) {
        for (std::int64_t ow = 0; ow < OW; ++ow) {
          // Summing in double keeps the reference's own rounding far below the tolerance of the
          // comparison.
          double acc = bias[co];
          for (std::int64_t ci = 0; ci < cinG; ++ci) {
            for (std::int64_t ki = 0; ki < kh; ++ki) {
              for (std::int64_t kj = 0; kj < kw; ++kj) {
                std::int64_t ih = oh * sh + ki * dh - pt, iw = ow * sw + kj * dw - pl;
                // Skipping a padded position equals adding zero; the indices must be signed, since
                // padding makes them negative.
                if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                // The division must come first, as it yields the group number. With 32 channels
                // in, 8 out and 2 groups, output 5 is in group 5 / 4 = 1 and reads channels 16 to
                // 31.
                std::int64_t cin = co / coutG * cinG + ci;
                acc += double(w[((co * cinG + ci) * kh + ki) * kw + kj]) *
                       x[((n * C + cin) * H + ih) * W + iw];
              }
            }
          }
          // The loop order makes this row-major, the order of outShape.
          out.push_back(static_cast<float>(acc));
        }
      }
    }
  }
  return out;
}

}  // namespace

TEST(ConvolutionTest, EveryPathMatchesTheDirectSum) {
  // The large-pad case starts its first window at -4 with kernel 3, so that output is the bias
  // alone.
  const ConvCase cases[] = {
      {"depthwise 2-D, stride 2", {1, 4, 9, 8}, 4, 4, {3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}},
      {"depthwise 2-D, stride 3, dilated, uneven pads",
       {2, 3, 10, 11},
       3,
       3,
       {2, 3},
       {3, 3},
       {2, 2},
       {0, 2, 3, 1}},
      {"depthwise 1-D, kernel 9", {1, 5, 20}, 5, 5, {9}, {1}, {1}, {4, 4}},
      {"depthwise 1-D, stride 2, large pad", {1, 2, 7}, 2, 2, {3}, {2}, {1}, {4, 3}},
      // Rows long enough for whole vectors and a remainder, at each stride.
      {"depthwise 2-D, stride 2, long rows",
       {1, 3, 7, 70},
       3,
       3,
       {3, 3},
       {2, 2},
       {1, 1},
       {1, 1, 1, 1}},
      {"depthwise 1-D, stride 1, long rows", {2, 2, 83}, 2, 2, {9}, {1}, {1}, {4, 4}},
      {"depthwise 2-D, stride 3, dilated, long rows",
       {1, 2, 5, 101},
       2,
       2,
       {2, 5},
       {1, 3},
       {1, 2},
       {1, 0, 6, 2}},
      {"one input channel, 2-D, stride 2",
       {1, 1, 9, 8},
       6,
       1,
       {3, 3},
       {2, 2},
       {1, 1},
       {1, 1, 1, 1}},
      {"pointwise 2-D", {2, 6, 3, 5}, 4, 1, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0}},
      {"many channels, 1-D, dilated", {1, 16, 13}, 8, 1, {3}, {1}, {2}, {2, 2}},
      {"grouped, many channels, 2-D", {1, 32, 6, 5}, 8, 2, {3, 3}, {1, 2}, {1, 1}, {1, 1, 0, 1}},
      // Few output positions: dot products over gathered windows, or over the input read in
      // place when each window is a run of one row.
      {"few positions, windows in place", {1, 1, 120}, 11, 1, {37}, {19}, {1}, {0, 0}},
      {"few positions, padded, two images", {2, 13, 4}, 9, 1, {3}, {1}, {1}, {1, 1}},
      {"few positions, strided", {1, 7, 9}, 5, 1, {3}, {2}, {1}, {1, 1}},
      {"few positions, grouped 2-D", {1, 6, 3, 3}, 4, 2, {2, 2}, {2, 2}, {1, 1}, {0, 1, 0, 1}},
      {"one position, dilated window", {1, 3, 5}, 6, 1, {2}, {1}, {4}, {0, 0}},
      {"pointwise, one position", {1, 29, 1}, 5, 1, {1}, {1}, {1}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t wCount = static_cast<std::size_t>(c.cout * (c.x[1] / c.groups));
    Shape wShape = {c.cout, c.x[1] / c.groups};
    for (auto k : c.kernel) {
      wCount *= static_cast<std::size_t>(k);
      wShape.push_back(k);
    }
    std::size_t xCount = 1;
    for (auto d : c.x) xCount *= static_cast<std::size_t>(d);
    // Separate phases keep the three sequences from starting alike, so operands mixed up would
    // show.
    auto xv = values(xCount, 0.3f), wv = values(wCount, 1.1f),
         bv = values(static_cast<std::size_t>(c.cout), 2.0f);
    MilWriter w;
    auto x = w.input("x", DataType::float32, c.x);
    w.output("y", w.op("conv", {{"x", x},
                                {"weight", w.constant(wv, wShape)},
                                {"bias", w.constant(bv, {c.cout})},
                                {"strides", MilWriter::ints(c.strides)},
                                {"dilations", MilWriter::ints(c.dilations)},
                                {"pad_type", MilWriter::s("custom")},
                                {"pad", MilWriter::ints(c.pads)},
                                {"groups", MilWriter::i(c.groups)}}));
    Shape want;
    auto expected = reference(c, xv, wv, bv, want);
    auto got = run(w, {{"x", floats(c.x, xv)}})->featureValue("y")->multiArrayValue();
    EXPECT_EQ(got->shape(), want);
    expectNear(got->toFloats(), expected, 1e-5f);
  }
}
