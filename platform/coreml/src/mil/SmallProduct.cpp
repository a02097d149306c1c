/*
 * Computes each output as one dot product of a row of a with a row of w, for products with few
 * rows of a. runSmallProduct picks the AVX-512, AVX2 or scalar kernel once per call, then runs it
 * over all outputs on the calling thread or over ranges of outputs through parallelFor. Each
 * vector kernel takes up to four rows of w at a time, pairs them with small groups of rows of a,
 * and reduces each accumulator to one float. Every result goes through store, which applies
 * strides, bias and accumulation. The kernels add terms in different orders, so their results may
 * differ in the last bits.
 */
#include "mil/SmallProduct.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>

#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

// The bias joins the dot product before accumulation, so an accumulating call adds it on top of
// what the output already holds.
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
  // The load slides over the table so that n set lanes come first: n = 3 starts at entry 5 and
  // yields three -1 lanes, then five zeros. n must stay within 0 to 8 to remain inside the table.
  static const std::int32_t table[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + 8 - n));
}

__attribute__((target("avx2,fma"))) float laneSum(__m256 v) {
  // Folds eight lanes to four, then two, then one: lanes 1, 2, 3, 4 after the first fold become 4
  // and 6, then 10.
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
  // With the largest shape used, R = 4 and P = 2, there are 8 accumulators, 2 vectors of a and 1
  // of w, which fits the 16 vector registers. A larger shape may spill to the stack.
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
  // Masked loads give zero in the lanes past the end and do not touch that memory, so the rows
  // need no padding. Depth 13 does one full step and then loads 5 lanes.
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

// Covers every row of a for R rows of w, in pairs with a single row last when the count is odd.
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
  // The block height is a template parameter, so each remainder of 1 to 3 outputs needs its own
  // instantiation.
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

// Masked forms with explicit sources throughout: the plain ones (and _mm512_reduce_add_ps)
// start from an undefined vector in this compiler's headers, which it warns about.
__attribute__((target("avx512f"))) float wideLaneSum(__m512 v) {
  // The shuffle brings the upper 256 bits down, so the low half of the sum holds all sixteen lanes
  // folded to eight. The upper half is not used afterwards.
  const __m512 halves =
      _mm512_add_ps(v, _mm512_mask_shuffle_f32x4(v, static_cast<__mmask16>(0xFFFF), v, v, 0xEE));
  // The extraction goes through doubles because the form for eight floats needs AVX512DQ, while
  // this function is built for AVX512F alone. The casts change no bits.
  const __m256 y = _mm256_castpd_ps(
      _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xF, _mm512_castps_pd(halves), 0));
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(y), _mm256_extractf128_ps(y, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  return _mm_cvtss_f32(x);
}

// The same with 16-lane vectors, and four rows of a at a time.
template <int R, int P>
__attribute__((target("avx512f"))) void wideBlock(const SmallProduct& s, std::int64_t n,
                                                  std::int64_t p) {
  // At R = 4 and P = 4 this takes 16 accumulators, 4 vectors of a and 1 of w, within the 32
  // registers of AVX-512.
  __m512 acc[R][P];
  const float* w[R];
  const float* a[P];
  for (int i = 0; i < R; ++i) {
    w[i] = s.w + (n + i) * s.wStride;
    for (int j = 0; j < P; ++j) acc[i][j] = _mm512_setzero_ps();
  }
  for (int j = 0; j < P; ++j) a[j] = s.a + (p + j) * s.aStride;
  std::int64_t k = 0;
  for (; k + 16 <= s.depth; k += 16) {
    __m512 av[P];
    for (int j = 0; j < P; ++j) av[j] = _mm512_loadu_ps(a[j] + k);
    for (int i = 0; i < R; ++i) {
      const __m512 wv = _mm512_loadu_ps(w[i] + k);
      for (int j = 0; j < P; ++j) acc[i][j] = _mm512_fmadd_ps(wv, av[j], acc[i][j]);
    }
  }
  if (k < s.depth) {
    // One bit per remaining value: 5 left gives 0b11111. Between 1 and 15 values remain here, so
    // the shift stays in range and the mask is not empty.
    const __mmask16 lanes = static_cast<__mmask16>((1u << (s.depth - k)) - 1);
    __m512 av[P];
    for (int j = 0; j < P; ++j) av[j] = _mm512_maskz_loadu_ps(lanes, a[j] + k);
    for (int i = 0; i < R; ++i) {
      const __m512 wv = _mm512_maskz_loadu_ps(lanes, w[i] + k);
      for (int j = 0; j < P; ++j) acc[i][j] = _mm512_fmadd_ps(wv, av[j], acc[i][j]);
    }
  }
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < P; ++j) store(s, p + j, n + i, wideLaneSum(acc[i][j]));
  }
}

template <int R>
__attribute__((target("avx512f"))) void wideRowBlock(const SmallProduct& s, std::int64_t n) {
  std::int64_t p = 0;
  for (; p + 4 <= s.rows; p += 4) wideBlock<R, 4>(s, n, p);
  // At most three rows remain, so one pair and one single row cover each case: 7 rows go as 4, 2
  // and 1.
  if (p + 2 <= s.rows) {
    wideBlock<R, 2>(s, n, p);
    p += 2;
  }
  if (p < s.rows) wideBlock<R, 1>(s, n, p);
}

__attribute__((target("avx512f"))) void wideOutputs(const SmallProduct& s, std::int64_t first,
                                                    std::int64_t last) {
  std::int64_t n = first;
  for (; n + 4 <= last; n += 4) wideRowBlock<4>(s, n);
  switch (last - n) {
    case 3:
      wideRowBlock<3>(s, n);
      break;
    case 2:
      wideRowBlock<2>(s, n);
      break;
    case 1:
      wideRowBlock<1>(s, n);
      break;
    default:
      break;
  }
}

// Starts at the widest unit, so it restricts nothing until limitSmallProductUnit lowers it.
std::atomic<int> widestAllowed{static_cast<int>(SmallProductUnit::avx512)};

}  // namespace

SmallProductUnit smallProductUnit() {
  static const SmallProductUnit available = [] {
    if (__builtin_cpu_supports("avx512f")) return SmallProductUnit::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      return SmallProductUnit::avx2;
    }
    return SmallProductUnit::portable;
  }();
  // Taking the smaller value relies on the enumerators being declared from narrowest to widest. A
  // limit above what the processor has therefore cannot select a kernel it is unable to run.
  return static_cast<SmallProductUnit>(
      std::min(static_cast<int>(available), widestAllowed.load(std::memory_order_relaxed)));
}

void runSmallProduct(const SmallProduct& product) {
  if (product.rows <= 0 || product.outputs <= 0) return;
  // Read once, so all parts of this product use the same kernel even if the limit changes
  // meanwhile.
  const SmallProductUnit unit = smallProductUnit();
  auto outputs = [&](std::int64_t first, std::int64_t last) {
    switch (unit) {
      case SmallProductUnit::avx512:
        wideOutputs(product, first, last);
        break;
      case SmallProductUnit::avx2:
        vectorOutputs(product, first, last);
        break;
      case SmallProductUnit::portable:
        portableOutputs(product, first, last);
        break;
    }
  };
  // Blocks of four outputs, each part at least ~64k multiply-adds.
  const std::int64_t perOutput = std::max<std::int64_t>(1, product.rows * product.depth);
  const std::int64_t blocks = (product.outputs + 3) / 4;
  // With 1 row and depth 256, a block of four outputs costs 1024 multiply-adds, so the grain is 64
  // blocks.
  const std::int64_t grain = std::max<std::int64_t>(1, (std::int64_t{1} << 16) / (4 * perOutput));
  // Splitting needs work for at least two full parts. In that example, anything under 128 blocks
  // stays on the calling thread.
  if (blocks < 2 * grain) {
    outputs(0, product.outputs);
    return;
  }
  parallelFor(blocks, grain, [&](std::int64_t begin, std::int64_t end) {
    // Ranges are counted in blocks so that only the last can end off a multiple of four; its end
    // is cut to the real output count.
    outputs(begin * 4, std::min(product.outputs, end * 4));
  });
}

// Relaxed order is enough because the limit is a lone value that publishes no other data.
void limitSmallProductUnit(SmallProductUnit widest) {
  widestAllowed.store(static_cast<int>(widest), std::memory_order_relaxed);
}

}  // namespace coreml::mil
