#pragma once

#include <cstdint>
#include <optional>

#include "mil/Activation.h"

namespace coreml::mil {

// out[m, n] = bias[m] + Σ_k w[m, k] · b[k, n] for a short inner dimension (a first
// convolution over one input plane unfolds to nine terms): each output row is a sum of a few
// scaled rows of b, written once. A general product would pack b at every call and spend its
// time on the edges of its blocks.
struct ShallowProduct {
  std::int64_t rows = 0;        // M: rows of w and of out
  std::int64_t columns = 0;     // N: columns of b and of out
  std::int64_t depth = 0;       // K
  const float* w = nullptr;     // [M, K], dense
  const float* b = nullptr;     // [K, N], dense
  const float* bias = nullptr;  // M values, or null
  float* out = nullptr;         // [M, N], dense
  // Applied to each part of the result right after it is computed, while it is in cache,
  // instead of in a pass of its own over the whole result.
  std::optional<Activation> activation;
};

// The most terms for which `runShallowProduct` beats the library's products.
constexpr std::int64_t kShallowProductDepth = 32;

// Splits rows and columns over the thread team.
void runShallowProduct(const ShallowProduct& product);

}  // namespace coreml::mil
