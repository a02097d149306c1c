// The short-inner-dimension product kernel against a direct double-precision sum, over row
// counts that leave partial blocks of four, column counts that leave partial vectors and
// span several column blocks, with and without bias, on one thread and on the team.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "coreml/CpuThreads.h"
#include "mil/ShallowProduct.h"

using coreml::mil::runShallowProduct;
using coreml::mil::ShallowProduct;

TEST(ShallowProductTest, MatchesTheDirectSum) {
  // Six rows are one block of four and two over, 19 leave three; 1537 columns are one past a
  // multiple of 16, so a single column remains after whole vectors of 8 or 16 floats.
  struct Case {
    std::int64_t rows, columns, depth;
    bool bias;
  } cases[] = {{1, 1, 1, false},    {4, 8, 9, true},      {6, 20, 9, true},  {7, 13, 3, false},
               {256, 700, 9, true}, {19, 1537, 31, true}, {5, 3, 16, false}, {3, 1030, 1, true}};
  // Sines stay within -1 and 1, which the tolerance below relies on; a different phase for each
  // operand keeps the weights, right-hand matrix and bias from being equal.
  auto values = [](std::size_t n, float phase) {
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = std::sin(0.53f * static_cast<float>(k) + phase);
    return v;
  };
  const int setting = coreml::cpuThreadCount();
  for (int threads : {1, 4}) {
    coreml::setCpuThreadCount(threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(threads) + " threads, [" + std::to_string(c.rows) + "×" +
                   std::to_string(c.depth) + "]·[" + std::to_string(c.depth) + "×" +
                   std::to_string(c.columns) + "]");
      auto w = values(static_cast<std::size_t>(c.rows * c.depth), 0.4f);
      auto b = values(static_cast<std::size_t>(c.depth * c.columns), 1.7f);
      auto bias = values(static_cast<std::size_t>(c.rows), 2.9f);
      // Starting from NaN makes a cell the kernel skips, or adds to instead of overwriting, fail
      // the comparison, since NaN is near nothing.
      std::vector<float> out(static_cast<std::size_t>(c.rows * c.columns), NAN);
      ShallowProduct p;
      p.rows = c.rows;
      p.columns = c.columns;
      p.depth = c.depth;
      p.w = w.data();
      p.b = b.data();
      p.bias = c.bias ? bias.data() : nullptr;
      p.out = out.data();
      runShallowProduct(p);
      for (std::int64_t m = 0; m < c.rows; ++m) {
        for (std::int64_t n = 0; n < c.columns; ++n) {
          double want = c.bias ? bias[m] : 0.0;
          for (std::int64_t k = 0; k < c.depth; ++k) {
            // Widening one factor first makes the product and the sum double precision.
            want += static_cast<double>(w[m * c.depth + k]) * b[k * c.columns + n];
          }
          // No sum exceeds depth + 1 in magnitude, so the bound grows with it: depth 9 allows
          // 1e-4.
          ASSERT_NEAR(out[m * c.columns + n], want, 1e-5 * (1.0 + c.depth))
              << "row " << m << ", column " << n;
        }
      }
    }
  }
  coreml::setCpuThreadCount(setting);
}
