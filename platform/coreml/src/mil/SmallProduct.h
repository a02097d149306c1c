#pragma once

#include <cstdint>

namespace coreml::mil {

// Products in which each weight meets only a few rows: one time step of a recurrent cell, a
// linear layer over a single frame, a convolution with a handful of output positions. The
// library's call and dispatch cost more than the arithmetic there, and a matrix-vector
// product gains nothing from its packed layouts; each result is a dot product of a row of
// `a` with a row of `w`, both read in place.
struct SmallProduct {
  std::int64_t rows = 0;     // P: rows of a
  std::int64_t outputs = 0;  // N: rows of w
  std::int64_t depth = 0;    // K: the length of each dot product
  const float* a = nullptr;  // [P, K], row p at a + p·aStride
  std::int64_t aStride = 0;
  const float* w = nullptr;  // [N, K], row n at w + n·wStride
  std::int64_t wStride = 0;
  const float* bias = nullptr;  // N values, or null
  float* out = nullptr;         // result (p, n) at out + p·outRowStride + n·outStride
  std::int64_t outRowStride = 0;
  std::int64_t outStride = 1;
  bool accumulate = false;  // add to what `out` holds instead of replacing it
};

// The most rows for which `runSmallProduct` beats the library's products.
constexpr std::int64_t kSmallProductRows = 8;

// out(p, n) = [out(p, n) +] bias[n] + Σ_k a[p, k] · w[n, k]. Splits the outputs over the
// thread team when the product is large enough to pay for it.
void runSmallProduct(const SmallProduct& product);

// The instruction sets the kernel chooses from at run time, the widest the processor has
// first. Tests narrow the choice to check each kernel on one machine.
enum class SmallProductUnit { portable, avx2, avx512 };
void limitSmallProductUnit(SmallProductUnit widest);
// The unit the kernel takes now: the widest the processor has (looked at once), within the
// limit.
SmallProductUnit smallProductUnit();

}  // namespace coreml::mil
