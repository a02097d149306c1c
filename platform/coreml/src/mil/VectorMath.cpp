#include "mil/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mil/CpuClones.h"

// The helpers below take and return 64-byte vectors but are always inlined: no call passes
// one, so the warning about how such calls would pass them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace coreml::mil {

namespace {

// 16 floats (or integers) as the target's vectors hold them: one, two or four registers.
// Written with vector types rather than left to the compiler's loop vectoriser, which turns
// the clamps and selections of these formulas into branches on some targets.
typedef float F16 __attribute__((vector_size(64), aligned(4)));
typedef std::int32_t I16 __attribute__((vector_size(64), aligned(4)));

__attribute__((always_inline)) inline F16 splat(float v) { return v - F16{}; }

// FastMath.h's formulas, lane by lane.
__attribute__((always_inline)) inline F16 exp16(F16 x) {
  x = x > splat(88.3762626647949f) ? splat(88.3762626647949f) : x;
  x = x < splat(-87.3365447504f) ? splat(-87.3365447504f) : x;
  const F16 fx = x * 1.44269504088896341f + 0.5f;
  F16 t = __builtin_convertvector(__builtin_convertvector(fx, I16), F16);
  t = t > fx ? t - 1.0f : t;  // floor
  const F16 r = x - t * 0.693359375f + t * 2.12194440e-4f;
  const F16 r2 = r * r;
  F16 y = splat(1.9875691500e-4f);
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * r2 + r + 1.0f;
  const I16 bits = (__builtin_convertvector(t, I16) + 127) << 23;
  F16 scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return y * scale;
}

__attribute__((always_inline)) inline F16 sigmoid16(F16 x) { return 1.0f / (1.0f + exp16(-x)); }

__attribute__((always_inline)) inline F16 tanh16(F16 x) {
  const F16 ax = x < 0.0f ? -x : x;
  const F16 x2 = x * x;
  F16 p = splat(-0.00145583438705131827f);
  p = p * x2 + 0.00359212803657248102f;
  p = p * x2 - 0.00886323552990219656f;
  p = p * x2 + 0.0218694885361552028f;
  p = p * x2 - 0.0539682539682539683f;
  p = p * x2 + 0.133333333333333333f;
  p = p * x2 - 0.333333333333333333f;
  const F16 small = x + x * x2 * p;
  const F16 e = exp16(2.0f * (ax > 9.0f ? splat(9.0f) : ax));
  F16 large = 1.0f - 2.0f / (e + 1.0f);
  large = x < 0.0f ? -large : large;
  return ax < 0.55f ? small : large;
}

// y[k] = f(x[k]), 16 values at a time; the last few through a padded copy. Inlined into each
// build of the functions below.
template <typename F>
__attribute__((always_inline)) inline void map16(const float* x, float* y, std::int64_t n, F f) {
  std::int64_t k = 0;
  for (; k + 16 <= n; k += 16) {
    *reinterpret_cast<F16*>(y + k) = f(*reinterpret_cast<const F16*>(x + k));
  }
  if (k < n) {
    float part[16] = {};
    const auto rest = static_cast<std::size_t>(n - k);
    std::memcpy(part, x + k, rest * sizeof(float));
    const F16 out = f(*reinterpret_cast<const F16*>(part));
    std::memcpy(y + k, &out, rest * sizeof(float));
  }
}

// y[k] = exp(x[k] - top) and their sum. A template, like map16, so that no 64-byte vector
// crosses a call written in the builds below: clang refuses that in the build without AVX-512,
// although the call is inlined.
// (The vector type is named inside, not passed: a template argument would drop its alignment.)
template <int Lanes>
__attribute__((always_inline)) inline float shiftedExponents(const float* x, float* y,
                                                             std::int64_t n, std::int64_t whole,
                                                             float top) {
  static_assert(Lanes == 16);
  F16 sums = F16{};
  for (std::int64_t k = 0; k < whole; k += 16) {
    const F16 e = exp16(*reinterpret_cast<const F16*>(x + k) - top);
    *reinterpret_cast<F16*>(y + k) = e;
    sums += e;
  }
  float total = 0;
  for (int j = 0; j < 16; ++j) total += sums[j];
  if (whole < n) {
    float part[16] = {};
    const auto rest = static_cast<std::size_t>(n - whole);
    std::memcpy(part, x + whole, rest * sizeof(float));
    const F16 e = exp16(*reinterpret_cast<const F16*>(part) - top);
    for (std::size_t j = 0; j < rest; ++j) total += e[j];
    std::memcpy(y + whole, &e, rest * sizeof(float));
  }
  return total;
}

}  // namespace

#define VECTOR_CLONES MIL_CPU_CLONES

VECTOR_CLONES void expValues(const float* x, float* y, std::int64_t n) {
  map16(
      x, y, n, [](F16 v) __attribute__((always_inline)) { return exp16(v); });
}

VECTOR_CLONES void sigmoidValues(const float* x, float* y, std::int64_t n) {
  map16(
      x, y, n, [](F16 v) __attribute__((always_inline)) { return sigmoid16(v); });
}

VECTOR_CLONES void tanhValues(const float* x, float* y, std::int64_t n) {
  map16(
      x, y, n, [](F16 v) __attribute__((always_inline)) { return tanh16(v); });
}

VECTOR_CLONES void siluValues(const float* x, float* y, std::int64_t n) {
  map16(
      x, y, n, [](F16 v) __attribute__((always_inline)) { return v * sigmoid16(v); });
}

VECTOR_CLONES void geluTanhValues(const float* x, float* y, std::int64_t n) {
  map16(
      x, y, n, [](F16 v) __attribute__((always_inline)) {
        return v * sigmoid16(1.5957691216057308f * (v + 0.044715f * v * v * v));
      });
}

VECTOR_CLONES void geluSigmoidValues(const float* x, float* y, std::int64_t n) {
  map16(
      x, y, n, [](F16 v) __attribute__((always_inline)) { return v * sigmoid16(1.702f * v); });
}

VECTOR_CLONES void softmaxValues(const float* x, float* y, std::int64_t n) {
  const std::int64_t whole = n / 16 * 16;
  float top = -INFINITY;
  if (whole > 0) {
    F16 m = *reinterpret_cast<const F16*>(x);
    for (std::int64_t k = 16; k < whole; k += 16) {
      const F16 v = *reinterpret_cast<const F16*>(x + k);
      m = v > m ? v : m;
    }
    for (int j = 0; j < 16; ++j) top = std::max(top, m[j]);
  }
  for (std::int64_t k = whole; k < n; ++k) top = std::max(top, x[k]);
  const float inv = 1.0f / shiftedExponents<16>(x, y, n, whole, top);
  for (std::int64_t k = 0; k < n; ++k) y[k] *= inv;
}

#undef VECTOR_CLONES

}  // namespace coreml::mil
