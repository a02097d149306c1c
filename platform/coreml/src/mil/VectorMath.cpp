#include "mil/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mil/CpuClones.h"

// The helpers below take and return 32-byte vectors but are always inlined: no call passes
// one, so the warning about how such calls would pass them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace coreml::mil {

namespace {

// 8 floats (or integers): one register of the AVX builds, two of the plain one (vectors wider
// than the build's registers would go through the stack at every step). Written with vector
// types rather than left to the compiler's loop vectoriser, which turns the clamps and
// selections of these formulas into branches on some targets. Every lane is computed on its
// own, so the width does not change a value.
typedef float F8 __attribute__((vector_size(32), aligned(4)));
typedef std::int32_t I8 __attribute__((vector_size(32), aligned(4)));

__attribute__((always_inline)) inline F8 splat(float v) { return v - F8{}; }

// FastMath.h's formulas, lane by lane.
__attribute__((always_inline)) inline F8 exp8(F8 x) {
  x = x > splat(88.3762626647949f) ? splat(88.3762626647949f) : x;
  x = x < splat(-87.3365447504f) ? splat(-87.3365447504f) : x;
  const F8 fx = x * 1.44269504088896341f + 0.5f;
  F8 t = __builtin_convertvector(__builtin_convertvector(fx, I8), F8);
  t = t > fx ? t - 1.0f : t;  // floor
  const F8 r = x - t * 0.693359375f + t * 2.12194440e-4f;
  const F8 r2 = r * r;
  F8 y = splat(1.9875691500e-4f);
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * r2 + r + 1.0f;
  const I8 bits = (__builtin_convertvector(t, I8) + 127) << 23;
  F8 scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return y * scale;
}

__attribute__((always_inline)) inline F8 sigmoid8(F8 x) { return 1.0f / (1.0f + exp8(-x)); }

__attribute__((always_inline)) inline F8 tanh8(F8 x) {
  const F8 ax = x < 0.0f ? -x : x;
  const F8 x2 = x * x;
  F8 p = splat(-0.00145583438705131827f);
  p = p * x2 + 0.00359212803657248102f;
  p = p * x2 - 0.00886323552990219656f;
  p = p * x2 + 0.0218694885361552028f;
  p = p * x2 - 0.0539682539682539683f;
  p = p * x2 + 0.133333333333333333f;
  p = p * x2 - 0.333333333333333333f;
  const F8 small = x + x * x2 * p;
  const F8 e = exp8(2.0f * (ax > 9.0f ? splat(9.0f) : ax));
  F8 large = 1.0f - 2.0f / (e + 1.0f);
  large = x < 0.0f ? -large : large;
  return ax < 0.55f ? small : large;
}

// y[k] = f(x[k]), 8 values at a time; the last few through a padded copy. Inlined into each
// build of the functions below.
template <typename F>
__attribute__((always_inline)) inline void map8(const float* x, float* y, std::int64_t n, F f) {
  std::int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    *reinterpret_cast<F8*>(y + k) = f(*reinterpret_cast<const F8*>(x + k));
  }
  if (k < n) {
    float part[8] = {};
    const auto rest = static_cast<std::size_t>(n - k);
    std::memcpy(part, x + k, rest * sizeof(float));
    const F8 out = f(*reinterpret_cast<const F8*>(part));
    std::memcpy(y + k, &out, rest * sizeof(float));
  }
}

// y[k] = exp(x[k] - top) and their sum, 16 values a step: the sums of 16 lanes, then those in
// lane order. A template, like map8, so that no vector crosses a call written in the builds
// below: clang refuses that in the builds without the vectors' registers, although the call is
// inlined.
// (The vector type is named inside, not passed: a template argument would drop its alignment.)
template <int Lanes>
__attribute__((always_inline)) inline float shiftedExponents(const float* x, float* y,
                                                             std::int64_t n, std::int64_t whole,
                                                             float top) {
  static_assert(Lanes == 16);
  F8 low = F8{}, high = F8{};
  for (std::int64_t k = 0; k < whole; k += 16) {
    const F8 e = exp8(*reinterpret_cast<const F8*>(x + k) - top);
    const F8 f = exp8(*reinterpret_cast<const F8*>(x + k + 8) - top);
    *reinterpret_cast<F8*>(y + k) = e;
    *reinterpret_cast<F8*>(y + k + 8) = f;
    low += e;
    high += f;
  }
  float total = 0;
  for (int j = 0; j < 8; ++j) total += low[j];
  for (int j = 0; j < 8; ++j) total += high[j];
  if (whole < n) {
    float part[16] = {};
    const auto rest = static_cast<std::size_t>(n - whole);
    std::memcpy(part, x + whole, rest * sizeof(float));
    const F8 e[2] = {exp8(*reinterpret_cast<const F8*>(part) - top),
                     exp8(*reinterpret_cast<const F8*>(part + 8) - top)};
    for (std::size_t j = 0; j < rest; ++j) total += e[j / 8][j % 8];
    std::memcpy(y + whole, e, rest * sizeof(float));
  }
  return total;
}

}  // namespace

#define VECTOR_CLONES MIL_CPU_CLONES

VECTOR_CLONES void expValues(const float* x, float* y, std::int64_t n) {
  map8(
      x, y, n, [](F8 v) __attribute__((always_inline)) { return exp8(v); });
}

VECTOR_CLONES void sigmoidValues(const float* x, float* y, std::int64_t n) {
  map8(
      x, y, n, [](F8 v) __attribute__((always_inline)) { return sigmoid8(v); });
}

VECTOR_CLONES void tanhValues(const float* x, float* y, std::int64_t n) {
  map8(
      x, y, n, [](F8 v) __attribute__((always_inline)) { return tanh8(v); });
}

VECTOR_CLONES void siluValues(const float* x, float* y, std::int64_t n) {
  map8(
      x, y, n, [](F8 v) __attribute__((always_inline)) { return v * sigmoid8(v); });
}

VECTOR_CLONES void geluTanhValues(const float* x, float* y, std::int64_t n) {
  map8(
      x, y, n, [](F8 v) __attribute__((always_inline)) {
        return v * sigmoid8(1.5957691216057308f * (v + 0.044715f * v * v * v));
      });
}

VECTOR_CLONES void geluSigmoidValues(const float* x, float* y, std::int64_t n) {
  map8(
      x, y, n, [](F8 v) __attribute__((always_inline)) { return v * sigmoid8(1.702f * v); });
}

VECTOR_CLONES void softmaxValues(const float* x, float* y, std::int64_t n) {
  const std::int64_t whole = n / 16 * 16;
  float top = -INFINITY;
  if (whole > 0) {
    F8 m[2] = {*reinterpret_cast<const F8*>(x), *reinterpret_cast<const F8*>(x + 8)};
    for (std::int64_t k = 16; k < whole; k += 16) {
      for (int h = 0; h < 2; ++h) {
        const F8 v = *reinterpret_cast<const F8*>(x + k + 8 * h);
        m[h] = v > m[h] ? v : m[h];
      }
    }
    for (int j = 0; j < 16; ++j) top = std::max(top, m[j / 8][j % 8]);
  }
  for (std::int64_t k = whole; k < n; ++k) top = std::max(top, x[k]);
  const float inv = 1.0f / shiftedExponents<16>(x, y, n, whole, top);
  for (std::int64_t k = 0; k < n; ++k) y[k] *= inv;
}

#undef VECTOR_CLONES

}  // namespace coreml::mil
