#include "mil/SmallProduct.h"

#include <immintrin.h>

#include <algorithm>

#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

void store(const SmallProduct& s, std::int64_t p, std::int64_t n, float dot) {
  float* o = s.out + p * s.outRowStride + n * s.outStride;
  if (s.bias) dot += s.bias[n];
  *o = s.accumulate ? *o + dot : dot;
}

void portableOutputs(const SmallProduct& s, std::int64_t first, std::int64_t last) {
  for (std::int64_t n = first; n < last; ++n) {
    const float* w = s.w + n * s.wStride;
    for (std::int64_t p = 0; p < s.rows; ++p) {
      const float* a = s.a + p * s.aStride;
      float dot = 0.0f;
      for (std::int64_t k = 0; k < s.depth; ++k) dot += a[k] * w[k];
      store(s, p, n, dot);
    }
  }
}

// Lanes 0..n-1 of a load, for the last partial vector of a row.
__attribute__((target("avx2,fma"))) __m256i leadingLanes(std::int64_t n) {
  static const std::int32_t table[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + 8 - n));
}

__attribute__((target("avx2,fma"))) float laneSum(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  return _mm_cvtss_f32(x);
}

// The dot products of `R` rows of w (from n) with `P` rows of a (from p), held in
// registers over the whole depth.
template <int R, int P>
__attribute__((target("avx2,fma"))) void block(const SmallProduct& s, std::int64_t n,
                                               std::int64_t p) {
  __m256 acc[R][P];
  const float* w[R];
  const float* a[P];
  for (int i = 0; i < R; ++i) {
    w[i] = s.w + (n + i) * s.wStride;
    for (int j = 0; j < P; ++j) acc[i][j] = _mm256_setzero_ps();
  }
  for (int j = 0; j < P; ++j) a[j] = s.a + (p + j) * s.aStride;
  std::int64_t k = 0;
  for (; k + 8 <= s.depth; k += 8) {
    __m256 av[P];
    for (int j = 0; j < P; ++j) av[j] = _mm256_loadu_ps(a[j] + k);
    for (int i = 0; i < R; ++i) {
      const __m256 wv = _mm256_loadu_ps(w[i] + k);
      for (int j = 0; j < P; ++j) acc[i][j] = _mm256_fmadd_ps(wv, av[j], acc[i][j]);
    }
  }
  if (k < s.depth) {
    const __m256i lanes = leadingLanes(s.depth - k);
    __m256 av[P];
    for (int j = 0; j < P; ++j) av[j] = _mm256_maskload_ps(a[j] + k, lanes);
    for (int i = 0; i < R; ++i) {
      const __m256 wv = _mm256_maskload_ps(w[i] + k, lanes);
      for (int j = 0; j < P; ++j) acc[i][j] = _mm256_fmadd_ps(wv, av[j], acc[i][j]);
    }
  }
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < P; ++j) store(s, p + j, n + i, laneSum(acc[i][j]));
  }
}

template <int R>
__attribute__((target("avx2,fma"))) void rowBlock(const SmallProduct& s, std::int64_t n) {
  std::int64_t p = 0;
  for (; p + 2 <= s.rows; p += 2) block<R, 2>(s, n, p);
  if (p < s.rows) block<R, 1>(s, n, p);
}

__attribute__((target("avx2,fma"))) void vectorOutputs(const SmallProduct& s, std::int64_t first,
                                                       std::int64_t last) {
  std::int64_t n = first;
  for (; n + 4 <= last; n += 4) rowBlock<4>(s, n);
  switch (last - n) {
    case 3:
      rowBlock<3>(s, n);
      break;
    case 2:
      rowBlock<2>(s, n);
      break;
    case 1:
      rowBlock<1>(s, n);
      break;
    default:
      break;
  }
}

bool hasVectorUnit() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

}  // namespace

void runSmallProduct(const SmallProduct& product) {
  if (product.rows <= 0 || product.outputs <= 0) return;
  const bool vector = hasVectorUnit();
  auto outputs = [&](std::int64_t first, std::int64_t last) {
    if (vector) {
      vectorOutputs(product, first, last);
    } else {
      portableOutputs(product, first, last);
    }
  };
  // Blocks of four outputs, each part at least ~64k multiply-adds.
  const std::int64_t perOutput = std::max<std::int64_t>(1, product.rows * product.depth);
  const std::int64_t blocks = (product.outputs + 3) / 4;
  const std::int64_t grain = std::max<std::int64_t>(1, (std::int64_t{1} << 16) / (4 * perOutput));
  if (blocks < 2 * grain) {
    outputs(0, product.outputs);
    return;
  }
  parallelFor(blocks, grain, [&](std::int64_t begin, std::int64_t end) {
    outputs(begin * 4, std::min(product.outputs, end * 4));
  });
}

}  // namespace coreml::mil
