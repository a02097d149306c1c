// Average, max and L2 pooling over 1 to 3 spatial dimensions.
#include <algorithm>
#include <cmath>
#include <string>

#include "mil/OpsCommon.h"
#include "mil/SpatialWindow.h"

namespace coreml::mil {

// Resolves strides, dilations and padding into one record of per-dimension sizes, including the
// output size. For input 7, span 3, stride 2 and no pads, the room is 4 and the output is 4 / 2 +
// 1 = 3.
SpatialWindow spatialWindow(const OpContext& ctx, const Shape& x,
                            const std::vector<std::int64_t>& kernel,
                            const SpatialWindowOptions& options) {
  const std::size_t sp = kernel.size();
  if (x.size() != sp + 2) ctx.fail("the window and x disagree on the spatial rank");
  SpatialWindow w;
  w.in.assign(x.begin() + 2, x.end());
  w.kernel = kernel;
  // An absent attribute becomes n copies of the fallback; one that is present with another length
  // is rejected.
  auto intsOr = [&](const char* name, std::size_t n, std::int64_t fallback) {
    if (!ctx.has(name)) return std::vector<std::int64_t>(n, fallback);
    auto v = ctx.getInts(name);
    if (v.size() != n) ctx.fail(std::string(name) + " must hold " + std::to_string(n) + " values");
    return v;
  };
  w.strides = intsOr("strides", sp, 1);
  w.dilations = intsOr("dilations", sp, 1);
  // This must come before the size arithmetic below, which divides by the strides.
  for (std::size_t k = 0; k < sp; ++k) {
    if (w.kernel[k] < 1) ctx.fail("kernel sizes must be positive");
    if (w.strides[k] < 1) ctx.fail("strides must be positive");
    if (w.dilations[k] < 1) ctx.fail("dilations must be positive");
  }
  // Without a pad_type, the presence of pad decides between custom and valid. An explicit type
  // other than custom leaves pad unread.
  const std::string padType = ctx.getString("pad_type", ctx.has("pad") ? "custom" : "valid");
  w.padBefore.assign(sp, 0);
  w.padAfter.assign(sp, 0);
  w.out.assign(sp, 0);
  if (padType == "custom") {
    // Pads come as before/after pairs: {1, 2, 3, 4} means 1 and 2 for the first dimension, 3 and 4
    // for the second.
    auto pad = intsOr("pad", 2 * sp, 0);
    for (std::size_t k = 0; k < sp; ++k) {
      w.padBefore[k] = pad[2 * k];
      w.padAfter[k] = pad[2 * k + 1];
      if (w.padBefore[k] < 0 || w.padAfter[k] < 0) ctx.fail("pads must not be negative");
    }
  } else if (padType == "same" || padType == "same_lower") {
    for (std::size_t k = 0; k < sp; ++k) {
      const int d = static_cast<int>(k);
      std::int64_t total;
      if (options.transposed) {
        // The output keeps in × stride positions; the surplus of the full span is cropped.
        total = std::max<std::int64_t>(
            (w.in[k] - 1) * w.strides[k] + w.span(d) - w.in[k] * w.strides[k], 0);
      } else {
        // The output is in / stride rounded up. Input 7 with stride 2 and span 3 gives 4 outputs
        // and a total pad of 3 * 2 + 3 - 7 = 2. The clamp to 0 covers strides that skip past the
        // span.
        std::int64_t out = (w.in[k] + w.strides[k] - 1) / w.strides[k];
        total = std::max<std::int64_t>((out - 1) * w.strides[k] + w.span(d) - w.in[k], 0);
      }
      // An odd total puts its extra element after the input for "same" and before it for
      // "same_lower": 3 splits into 1 and 2, or 2 and 1.
      w.padBefore[k] = padType == "same_lower" ? (total + 1) / 2 : total / 2;
      w.padAfter[k] = total - w.padBefore[k];
    }
  } else if (padType != "valid") {
    ctx.fail("unknown pad_type \"" + padType + "\"");
  }
  for (std::size_t k = 0; k < sp; ++k) {
    const int d = static_cast<int>(k);
    const std::int64_t pads = w.padBefore[k] + w.padAfter[k];
    if (options.transposed) {
      // The inverse of the forward size: 3 inputs at stride 2 with span 3 cover 2 * 2 + 3 = 7
      // positions, from which the pads are cropped.
      w.out[k] = (w.in[k] - 1) * w.strides[k] + w.span(d) - pads;
    } else {
      const std::int64_t room = w.in[k] + pads - w.span(d);
      if (room < 0) ctx.fail("the window is larger than the padded input");
      w.out[k] = room / w.strides[k] + 1;
      if (options.ceilMode) {
        // Rounding up admits a last window that hangs over the end. With room 3 and stride 2 this
        // gives 3 windows, where rounding down gives 2.
        w.out[k] = (room + w.strides[k] - 1) / w.strides[k] + 1;
        // The last window must start inside the input or its leading pad.
        if (pads > 0 && (w.out[k] - 1) * w.strides[k] >= w.in[k] + w.padBefore[k]) --w.out[k];
      }
    }
    if (w.out[k] < 1) ctx.fail("the padding leaves no output");
  }
  return w;
}

namespace {

enum class Pool { avg, max, l2 };

// One body serves the three pools, with P choosing the accumulation at compile time. Each [N, C]
// plane is pooled on its own, so parallel tasks write to separate parts of the result.
template <Pool P>
void poolKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  if (x.rank() < 3 || x.rank() > 5) ctx.fail("x must be [N, C] and 1 to 3 spatial dimensions");
  const auto kernel = ctx.getInts("kernel_sizes");
  if (kernel.size() != static_cast<std::size_t>(x.rank() - 2))
    ctx.fail("kernel_sizes must hold one size per spatial dimension");
  SpatialWindowOptions options;
  options.ceilMode = ctx.getBool("ceil_mode", false);
  // Checked here because spatialWindow itself accepts "same_lower" whatever the opset.
  if (ctx.opset() < 16 && ctx.getString("pad_type", "") == "same_lower")
    ctx.fail("pools take pad_type \"same_lower\" from the ios16 opset on");
  SpatialWindow w = spatialWindow(ctx, x.shape, kernel, options);
  const bool excludePadding = ctx.getBool("exclude_padding_from_average", false);

  // Work on three spatial dimensions; missing leading ones have size 1.
  std::int64_t in[3] = {1, 1, 1}, out[3] = {1, 1, 1}, k[3] = {1, 1, 1}, s[3] = {1, 1, 1},
               pb[3] = {0, 0, 0}, pa[3] = {0, 0, 0};
  // Sizes are right-aligned: a 1-D input of length L becomes {1, 1, L}, and the leading loops run
  // once.
  const int lead = 3 - w.rank();
  for (int d = 0; d < w.rank(); ++d) {
    in[lead + d] = w.in[d];
    out[lead + d] = w.out[d];
    k[lead + d] = w.kernel[d];
    s[lead + d] = w.strides[d];
    pb[lead + d] = w.padBefore[d];
    pa[lead + d] = w.padAfter[d];
  }
  Shape outShape{x.shape[0], x.shape[1]};
  outShape.insert(outShape.end(), w.out.begin(), w.out.end());
  Tensor r = Tensor::make(DType::fp32, outShape);
  const std::int64_t planes = x.shape[0] * x.shape[1];
  const std::int64_t inPlane = in[0] * in[1] * in[2], outPlane = out[0] * out[1] * out[2];
  parallelFor(planes, 4, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t p = begin; p < end; ++p) {
      const float* src = x.f() + p * inPlane;
      float* dst = r.f() + p * outPlane;
      for (std::int64_t o0 = 0; o0 < out[0]; ++o0) {
        for (std::int64_t o1 = 0; o1 < out[1]; ++o1) {
          for (std::int64_t o2 = 0; o2 < out[2]; ++o2) {
            // The start is in input coordinates, so it is negative while the window lies over the
            // leading pad.
            const std::int64_t start[3] = {o0 * s[0] - pb[0], o1 * s[1] - pb[1], o2 * s[2] - pb[2]};
            std::int64_t lo[3], hi[3];
            std::int64_t padded = 1;  // window positions inside the input and its pads
            for (int d = 0; d < 3; ++d) {
              // Clamping to the input means padding is never read; it can only affect the divisor
              // of an average.
              lo[d] = std::max<std::int64_t>(start[d], 0);
              hi[d] = std::min(start[d] + k[d], in[d]);
              padded *= std::min(start[d] + k[d], in[d] + pa[d]) - start[d];
            }
            // Starting from minus infinity lets a window of only negative values keep its true
            // maximum.
            double acc = P == Pool::max ? -INFINITY : 0.0;
            std::int64_t count = 0;
            for (std::int64_t i0 = lo[0]; i0 < hi[0]; ++i0) {
              for (std::int64_t i1 = lo[1]; i1 < hi[1]; ++i1) {
                const float* line = src + (i0 * in[1] + i1) * in[2];
                for (std::int64_t i2 = lo[2]; i2 < hi[2]; ++i2) {
                  const double v = line[i2];
                  // A NaN replaces the maximum and then stays, since no later comparison with it
                  // is true.
                  if constexpr (P == Pool::max) acc = std::isnan(v) || v > acc ? v : acc;
                  if constexpr (P == Pool::avg) acc += v;
                  if constexpr (P == Pool::l2) acc += v * v;
                  ++count;
                }
              }
            }
            if constexpr (P == Pool::avg) {
              // With input 5, trailing pad 1 and kernel 3, a window starting at 4 holds 1 real
              // element and 2 padded positions. The sum is divided by 1 or 2 accordingly, and the
              // part beyond the pad is not counted.
              const std::int64_t denominator = excludePadding ? count : padded;
              acc = denominator > 0 ? acc / static_cast<double>(denominator) : 0.0;
            }
            // This is the root of the plain sum of squares, with no division by the element count.
            if constexpr (P == Pool::l2) acc = std::sqrt(acc);
            dst[(o0 * out[1] + o1) * out[2] + o2] = static_cast<float>(acc);
          }
        }
      }
    }
  });
  ctx.setOutput(0, std::move(r));
}

}  // namespace

void registerPoolOps(std::vector<OpSpec>& ops) {
  const std::vector<const char*> optional = {"strides", "pad", "ceil_mode"};
  ops.push_back(
      {"max_pool", {"x", "kernel_sizes", "pad_type"}, optional, 1, 1, poolKernel<Pool::max>});
  ops.push_back(
      {"l2_pool", {"x", "kernel_sizes", "pad_type"}, optional, 1, 1, poolKernel<Pool::l2>});
  // The list is copied so that only avg_pool accepts the extra attribute.
  auto avgOptional = optional;
  avgOptional.push_back("exclude_padding_from_average");
  ops.push_back(
      {"avg_pool", {"x", "kernel_sizes", "pad_type"}, avgOptional, 1, 1, poolKernel<Pool::avg>});
}

}  // namespace coreml::mil
