/*
 * Computes w times b plus an optional bias, tile by tile. runShallowProduct cuts the output into
 * tiles of at most 16 rows by 512 columns, spreads them with parallelFor, and gives each to the
 * AVX2 kernel or, on processors without AVX2 and FMA, to the scalar one. The vector kernel hands
 * its leftover rows and columns to the scalar kernel. Tiles do not overlap, so threads write
 * separate parts of the output and share only inputs.
 */
#include "mil/ShallowProduct.h"

#include <immintrin.h>

#include <algorithm>

#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

// Columns per part of the work: the part's slice of b stays in the first-level cache while
// every row of w passes over it.
constexpr std::int64_t kColumnBlock = 512;

void portableRows(const ShallowProduct& s, std::int64_t m0, std::int64_t m1, std::int64_t n0,
                  std::int64_t n1) {
  for (std::int64_t m = m0; m < m1; ++m) {
    float* o = s.out + m * s.columns;
    const float init = s.bias ? s.bias[m] : 0.0f;
    // The bias overwrites whatever the output held, so the terms below can be added in place and a
    // depth of 0 leaves just the bias.
    for (std::int64_t n = n0; n < n1; ++n) o[n] = init;
    for (std::int64_t k = 0; k < s.depth; ++k) {
      const float wv = s.w[m * s.depth + k];
      const float* b = s.b + k * s.columns;
      for (std::int64_t n = n0; n < n1; ++n) o[n] += wv * b[n];
    }
  }
}

// Four rows at a time over eight columns at a time, the sums held in registers.
__attribute__((target("avx2,fma"))) void vectorRows(const ShallowProduct& s, std::int64_t m0,
                                                    std::int64_t m1, std::int64_t n0,
                                                    std::int64_t n1) {
  const std::int64_t K = s.depth, N = s.columns;
  std::int64_t m = m0;
  for (; m + 4 <= m1; m += 4) {
    const float* w = s.w + m * K;
    const __m256 init[4] = {_mm256_set1_ps(s.bias ? s.bias[m] : 0.0f),
                            _mm256_set1_ps(s.bias ? s.bias[m + 1] : 0.0f),
                            _mm256_set1_ps(s.bias ? s.bias[m + 2] : 0.0f),
                            _mm256_set1_ps(s.bias ? s.bias[m + 3] : 0.0f)};
    std::int64_t n = n0;
    for (; n + 8 <= n1; n += 8) {
      __m256 acc[4] = {init[0], init[1], init[2], init[3]};
      for (std::int64_t k = 0; k < K; ++k) {
        const __m256 bv = _mm256_loadu_ps(s.b + k * N + n);
        for (int i = 0; i < 4; ++i) {
          acc[i] = _mm256_fmadd_ps(_mm256_broadcast_ss(w + i * K + k), bv, acc[i]);
        }
      }
      for (int i = 0; i < 4; ++i) _mm256_storeu_ps(s.out + (m + i) * N + n, acc[i]);
    }
    // Fewer than eight columns are left, too few for a full load or store, so these four rows
    // finish them in scalar code.
    if (n < n1) portableRows(s, m, m + 4, n, n1);
  }
  if (m < m1) portableRows(s, m, m1, n0, n1);
}

bool hasVectorUnit() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

}  // namespace

void runShallowProduct(const ShallowProduct& product) {
  if (product.rows <= 0 || product.columns <= 0) return;
  const bool vector = hasVectorUnit();
  const std::int64_t columnBlocks = (product.columns + kColumnBlock - 1) / kColumnBlock;
  // Parts of 16 rows by one column block: 8k multiply-adds per term each.
  const std::int64_t parts = (product.rows + 15) / 16 * columnBlocks;
  // Fewer terms make a part cheaper, so more go together: depth 2 gives a grain of 4, depth 9 a
  // grain of 1. The inner max keeps a depth of 0 from dividing by zero.
  const std::int64_t grain =
      std::max<std::int64_t>(1, 8 / std::max<std::int64_t>(product.depth, 1));
  parallelFor(parts, grain, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t part = first; part < last; ++part) {
      // Parts run along the columns first. With 1200 columns there are 3 column blocks, so part 4
      // covers columns 512 to 1023 of rows 16 to 31.
      const std::int64_t n0 = (part % columnBlocks) * kColumnBlock;
      const std::int64_t n1 = std::min(product.columns, n0 + kColumnBlock);
      const std::int64_t m0 = (part / columnBlocks) * 16;
      const std::int64_t m1 = std::min(product.rows, m0 + 16);
      if (vector) {
        vectorRows(product, m0, m1, n0, n1);
      } else {
        portableRows(product, m0, m1, n0, n1);
      }
      // The activation needs finished sums, and this part holds all K terms of its values by now.
      if (product.activation) {
        for (std::int64_t m = m0; m < m1; ++m) {
          applyActivation(*product.activation, product.out + m * product.columns + n0, n1 - n0);
        }
      }
    }
  });
}

}  // namespace coreml::mil
