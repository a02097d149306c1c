// The few-row product kernel against a direct double-precision sum, over shapes that leave
// partial register blocks and partial vectors, strided operands, bias and accumulation, with
// one thread and with the team.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "coreml/CpuThreads.h"
#include "mil/SmallProduct.h"

using coreml::mil::runSmallProduct;
using coreml::mil::SmallProduct;

namespace {

struct ProductCase {
  std::int64_t rows, outputs, depth;
  std::int64_t aPad, wPad;  // extra values after each row of a and of w
  bool bias, accumulate, transposedOut;
};

std::vector<float> productValues(std::size_t n, float phase) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = std::sin(0.73f * static_cast<float>(k) + phase);
  return v;
}

void check(const ProductCase& c) {
  const std::int64_t aStride = c.depth + c.aPad, wStride = c.depth + c.wPad;
  // A negative pad makes the rows overlap, as a strided window read in place does.
  auto a = productValues(static_cast<std::size_t>((c.rows - 1) * aStride + c.depth), 0.2f);
  auto w = productValues(static_cast<std::size_t>(c.outputs * wStride), 1.3f);
  auto bias = productValues(static_cast<std::size_t>(c.outputs), 2.1f);
  auto out = productValues(static_cast<std::size_t>(c.rows * c.outputs), 0.9f);
  const auto before = out;
  SmallProduct p;
  p.rows = c.rows;
  p.outputs = c.outputs;
  p.depth = c.depth;
  p.a = a.data();
  p.aStride = aStride;
  p.w = w.data();
  p.wStride = wStride;
  p.bias = c.bias ? bias.data() : nullptr;
  p.out = out.data();
  // Row-major [rows, outputs], or [outputs, rows] as a convolution's planes are.
  p.outRowStride = c.transposedOut ? 1 : c.outputs;
  p.outStride = c.transposedOut ? c.rows : 1;
  p.accumulate = c.accumulate;
  runSmallProduct(p);
  for (std::int64_t r = 0; r < c.rows; ++r) {
    for (std::int64_t n = 0; n < c.outputs; ++n) {
      const std::size_t at = static_cast<std::size_t>(r * p.outRowStride + n * p.outStride);
      double want = c.bias ? bias[n] : 0.0, magnitude = std::fabs(want);
      if (c.accumulate) {
        want += before[at];
        magnitude += std::fabs(before[at]);
      }
      for (std::int64_t k = 0; k < c.depth; ++k) {
        const double term = static_cast<double>(a[r * aStride + k]) * w[n * wStride + k];
        want += term;
        magnitude += std::fabs(term);
      }
      // Single-precision sums in any order stay well within 4e-6 of the magnitudes summed.
      ASSERT_NEAR(out[at], want, 4e-6 * (1.0 + magnitude)) << "row " << r << ", output " << n;
    }
  }
}

}  // namespace

TEST(SmallProductTest, MatchesTheDirectSum) {
  const ProductCase cases[] = {
      {1, 1, 1, 0, 0, false, false, false},    {1, 512, 128, 0, 0, false, true, false},
      {1, 5, 7, 0, 0, true, false, false},     {2, 3, 8, 1, 2, true, false, true},
      {3, 9, 9, 0, 3, false, true, true},      {4, 258, 256, 128 - 256, 0, false, false, true},
      {7, 13, 387, 0, 0, true, true, false},   {8, 4, 31, 5, 0, true, false, true},
      {5, 2, 1000, 0, 1, false, false, false}, {6, 1, 17, 0, 0, true, true, true},
      {2, 601, 1000, 3, 0, true, true, false},  // split over the team
      {4, 9, 16, 0, 0, true, false, true},      // whole vectors only
      {11, 6, 40, 2, 0, false, true, false},    // more rows than the few-row limit
  };
  using coreml::mil::SmallProductUnit;
  const int setting = coreml::cpuThreadCount();
  // Each kernel the processor can run (a narrower limit than it has picks that kernel).
  for (auto unit : {SmallProductUnit::portable, SmallProductUnit::avx2, SmallProductUnit::avx512}) {
    coreml::mil::limitSmallProductUnit(unit);
    for (int threads : {1, 4}) {
      coreml::setCpuThreadCount(threads);
      for (const auto& c : cases) {
        SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(unit)) + ", " +
                     std::to_string(threads) + " threads, " + std::to_string(c.rows) + "×" +
                     std::to_string(c.depth) + " · " + std::to_string(c.outputs));
        check(c);
      }
    }
  }
  coreml::mil::limitSmallProductUnit(SmallProductUnit::avx512);
  coreml::setCpuThreadCount(setting);
}
