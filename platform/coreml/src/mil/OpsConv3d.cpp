// Volumetric convolution and its transpose through column matrices and one product per group.
#include <algorithm>
#include <cstring>

#include "mil/Epilogue.h"
#include "mil/OpsCommon.h"
#include "mil/SpatialWindow.h"
#include "mil/TeamProduct.h"

namespace coreml::mil {

namespace {

// Sizes shared by both kernels below. Each count is a product over depth, height and width, so a
// 3×3×3 kernel has 27 taps, and one axis of size 0 makes the whole count 0.
struct Volume {
  std::int64_t N = 0, Cin = 0, Cout = 0, groups = 1;
  SpatialWindow w;
  std::int64_t kernelCount() const { return w.kernel[0] * w.kernel[1] * w.kernel[2]; }
  std::int64_t inCount() const { return w.in[0] * w.in[1] * w.in[2]; }
  std::int64_t outCount() const { return w.out[0] * w.out[1] * w.out[2]; }
};

// Enforces the shape rules that the pointer arithmetic of both kernels relies on, as neither
// checks again. The weight's first two axes are read as [Cout, Cin / groups] for a convolution and
// as [Cin, Cout / groups] for a transposed one.
Volume readVolume(OpContext& ctx, const Tensor& x, const Tensor& weight, bool transposed) {
  if (x.rank() != 5 || weight.rank() != 5)
    ctx.fail("x and weight must be [N, C, D, H, W] and [C, C, kD, kH, kW]");
  Volume v;
  v.N = x.shape[0];
  v.Cin = x.shape[1];
  v.groups = ctx.getInt("groups", 1);
  if (v.groups < 1 || v.Cin % v.groups != 0) ctx.fail("groups must divide the input channels");
  if (transposed) {
    if (weight.shape[0] != v.Cin) ctx.fail("weight input channels do not match x");
    // The second weight axis counts output channels per group: 3 with groups = 2 gives Cout = 6.
    v.Cout = weight.shape[1] * v.groups;
  } else {
    v.Cout = weight.shape[0];
    if (weight.shape[1] * v.groups != v.Cin) ctx.fail("weight input channels do not match x");
    if (v.Cout % v.groups != 0) ctx.fail("groups must divide the output channels");
  }
  SpatialWindowOptions options;
  options.transposed = transposed;
  v.w = spatialWindow(ctx, x.shape, {weight.shape[2], weight.shape[3], weight.shape[4]}, options);
  if (transposed && ctx.has("output_shape")) {
    auto os = ctx.getInts("output_shape");
    if (os.size() != 5) ctx.fail("output_shape must hold 5 sizes");
    for (int k = 0; k < 3; ++k) {
      // The last three entries replace the computed output size. A smaller size crops at the far
      // end of the axis, and a larger one may win back at most the padding after it. padBefore
      // stays as it is, so the origin does not move.
      if (os[k + 2] < 1 || os[k + 2] > v.w.out[k] + v.w.padAfter[k])
        ctx.fail("output_shape does not fit the transposed convolution");
      v.w.out[k] = os[k + 2];
    }
  }
  return v;
}

// Adds one value to the whole plane of each output channel, for every batch item. Both kernels
// call it once all groups are written; without a bias the result is left as it is.
void addBias(OpContext& ctx, Tensor& r, const Volume& v) {
  const Tensor* b = ctx.opt("bias");
  if (!b) return;
  Tensor bias = b->asFloats();
  if (bias.count() != v.Cout) ctx.fail("bias must hold one value per output channel");
  const std::int64_t plane = v.outCount();
  for (std::int64_t n = 0; n < v.N; ++n) {
    for (std::int64_t c = 0; c < v.Cout; ++c) {
      float* p = r.f() + (n * v.Cout + c) * plane;
      for (std::int64_t k = 0; k < plane; ++k) p[k] += bias.f()[c];
    }
  }
}

// Activations, scales and additions that followed the convolution in the program and were
// folded into its step.
void finishWithEpilogue(OpContext& ctx, Tensor r) {
  if (const Epilogue* ep = epilogueOf(ctx)) r = ep->applyTo(ctx, std::move(r));
  ctx.setOutput(0, std::move(r));
}

Shape outShape(const Volume& v) { return {v.N, v.Cout, v.w.out[0], v.w.out[1], v.w.out[2]}; }

// Calls visit(row, colIndex, inIndex) for every kernel tap of column row (channel c, tap
// kd/kh/kw) that lands inside the input, for each output position.
template <typename Visit>
void forEachTap(const SpatialWindow& w, std::int64_t kd, std::int64_t kh, std::int64_t kw,
                Visit&& visit) {
  for (std::int64_t od = 0; od < w.out[0]; ++od) {
    // With stride 2, padBefore 1 and dilation 1, tap 0 maps output positions 0, 1, 2 to input
    // positions -1, 1, 3, the first of which lies in the padding.
    const std::int64_t id = od * w.strides[0] - w.padBefore[0] + kd * w.dilations[0];
    const bool dIn = id >= 0 && id < w.in[0];
    for (std::int64_t oh = 0; oh < w.out[1]; ++oh) {
      const std::int64_t ih = oh * w.strides[1] - w.padBefore[1] + kh * w.dilations[1];
      const bool hIn = dIn && ih >= 0 && ih < w.in[1];
      for (std::int64_t ow = 0; ow < w.out[2]; ++ow) {
        const std::int64_t iw = ow * w.strides[2] - w.padBefore[2] + kw * w.dilations[2];
        const std::int64_t o = (od * w.out[1] + oh) * w.out[2] + ow;
        // Positions whose tap falls outside are visited too, with index -1, so that a caller
        // filling a matrix can write a zero there.
        if (hIn && iw >= 0 && iw < w.in[2])
          visit(o, (id * w.in[1] + ih) * w.in[2] + iw);
        else
          visit(o, std::int64_t{-1});
      }
    }
  }
}

}  // namespace

// For each batch item and group, copies the input values under every kernel tap into a matrix of
// rows × outPlane, then multiplies the group's weights, coutG × rows, by it. One product thus
// yields all output channels of the group.
void conv3dKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  Tensor weight = ctx.in("weight").asFloats();
  const Volume v = readVolume(ctx, x, weight, false);
  Tensor r = Tensor::make(DType::fp32, outShape(v));
  const std::int64_t cinG = v.Cin / v.groups, coutG = v.Cout / v.groups, kk = v.kernelCount();
  const std::int64_t rows = cinG * kk, outPlane = v.outCount(), inPlane = v.inCount();
  // Checked before allocating: 64 channels per group with 27 taps make 1728 rows, and a 16×16×16
  // output then needs 7,077,888 floats.
  if (rows * outPlane > tensorElementLimit())
    ctx.fail("the convolution needs too much scratch memory");
  // Reused by all groups and batch items without clearing, because forEachTap visits every output
  // position and so each row is fully rewritten.
  std::vector<float> cols(static_cast<std::size_t>(rows * outPlane));
  for (std::int64_t n = 0; n < v.N; ++n) {
    for (std::int64_t g = 0; g < v.groups; ++g) {
      const float* src = x.f() + (n * v.Cin + g * cinG) * inPlane;
      parallelFor(rows, 4, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
          const std::int64_t c = row / kk, tap = row % kk;
          // Splits the flat tap number in the weight's memory order: in a 2×3×4 kernel, tap 17 is
          // kd 1, kh 1, kw 1, since 12 + 4 + 1 = 17.
          const std::int64_t kd = tap / (v.w.kernel[1] * v.w.kernel[2]);
          const std::int64_t kh = (tap / v.w.kernel[2]) % v.w.kernel[1], kw = tap % v.w.kernel[2];
          const float* plane = src + c * inPlane;
          float* dst = cols.data() + row * outPlane;
          forEachTap(v.w, kd, kh, kw,
                     [&](std::int64_t o, std::int64_t i) { dst[o] = i >= 0 ? plane[i] : 0.0f; });
        }
      });
      float* dst = r.f() + (n * v.Cout + g * coutG) * outPlane;
      // Without input channels or taps there is nothing to sum, and the output must still be
      // defined before the bias is added.
      if (rows == 0) {
        std::fill(dst, dst + coutG * outPlane, 0.0f);
        continue;
      }
      teamProduct('N', 'N', coutG, outPlane, rows, weight.f() + g * coutG * rows, rows, cols.data(),
                  outPlane, false, dst, outPlane);
    }
  }
  addBias(ctx, r, v);
  finishWithEpilogue(ctx, std::move(r));
}

// Each input position spreads its value over the output through the kernel: the column
// matrix Wᵀ·x holds every contribution, which are then added at their output positions.
void convTranspose3dKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  Tensor weight = ctx.in("weight").asFloats();
  const Volume v = readVolume(ctx, x, weight, true);
  // The roles of the window swap: the output is the "input" the taps land in.
  SpatialWindow spread = v.w;
  // Strides, padding and dilations stay, so forEachTap now walks input positions and reports where
  // each one lands in the output.
  spread.in = v.w.out;
  spread.out = v.w.in;
  Tensor r = Tensor::make(DType::fp32, outShape(v));
  // The spreading below accumulates with +=, so it has to start from zero.
  std::fill(r.f(), r.f() + r.count(), 0.0f);
  const std::int64_t cinG = v.Cin / v.groups, coutG = v.Cout / v.groups, kk = v.kernelCount();
  const std::int64_t rows = coutG * kk, inPlane = v.inCount(), outPlane = v.outCount();
  if (rows * inPlane > tensorElementLimit())
    ctx.fail("the convolution needs too much scratch memory");
  // The zeros matter when a group has no input channels: the product is skipped and zeros are
  // spread.
  std::vector<float> cols(static_cast<std::size_t>(rows * inPlane), 0.0f);
  for (std::int64_t n = 0; n < v.N; ++n) {
    for (std::int64_t g = 0; g < v.groups; ++g) {
      if (cinG > 0 && rows > 0 && inPlane > 0) {
        teamProduct('T', 'N', rows, inPlane, cinG, weight.f() + g * cinG * rows, rows,
                    x.f() + (n * v.Cin + g * cinG) * inPlane, inPlane, false, cols.data(), inPlane);
      }
      float* outBase = r.f() + (n * v.Cout + g * coutG) * outPlane;
      // Split by output channel because all taps of a channel add into the same plane; sharing one
      // channel between threads would race.
      parallelFor(coutG, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t c = begin; c < end; ++c) {
          float* plane = outBase + c * outPlane;
          for (std::int64_t tap = 0; tap < kk; ++tap) {
            const std::int64_t kd = tap / (v.w.kernel[1] * v.w.kernel[2]);
            const std::int64_t kh = (tap / v.w.kernel[2]) % v.w.kernel[1];
            const std::int64_t kw = tap % v.w.kernel[2];
            const float* src = cols.data() + (c * kk + tap) * inPlane;
            forEachTap(spread, kd, kh, kw, [&](std::int64_t i, std::int64_t o) {
              // An index of -1 marks a contribution cut off by the padding or by a smaller
              // output_shape, which is dropped.
              if (o >= 0) plane[o] += src[i];
            });
          }
        }
      });
    }
  }
  addBias(ctx, r, v);
  finishWithEpilogue(ctx, std::move(r));
}

}  // namespace coreml::mil
