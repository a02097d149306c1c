#pragma once

#include <cstdint>
#include <vector>

#include "mil/CompiledFunction.h"

namespace coreml::mil {

// Where a sliding window (a pool or a convolution kernel) lands on each spatial dimension of
// x [N, C, d1, …]: padding before and after and the output size.
struct SpatialWindow {
  std::vector<std::int64_t> in, kernel, strides, dilations;
  std::vector<std::int64_t> padBefore, padAfter, out;

  int rank() const { return static_cast<int>(in.size()); }
  std::int64_t span(int k) const { return (kernel[k] - 1) * dilations[k] + 1; }
};

struct SpatialWindowOptions {
  bool ceilMode = false;    // pools: round the output size up
  bool transposed = false;  // conv_transpose: the window runs from output to input
};

// Reads "strides", "dilations", "pad_type" and "pad" (defaults: ones, "valid" or "custom" when
// a pad is given) for the spatial dimensions of `x` and a kernel of `kernel` positions; fails
// through `ctx` on bad values and on windows that leave no output.
SpatialWindow spatialWindow(const OpContext& ctx, const Shape& x,
                            const std::vector<std::int64_t>& kernel,
                            const SpatialWindowOptions& options);

// The rank-5 forms of conv and conv_transpose (x [N, C, D, H, W]).
void conv3dKernel(OpContext& ctx);
void convTranspose3dKernel(OpContext& ctx);

// layer_norm over axes that need not be adjacent.
void layerNormOverAxes(OpContext& ctx, const Tensor& x, const std::vector<bool>& normalized);

}  // namespace coreml::mil
