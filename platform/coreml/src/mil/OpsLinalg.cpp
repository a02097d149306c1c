#include <cblas.h>

#include <algorithm>
#include <cstring>

#include "mil/OpsCommon.h"
#include "mil/SpatialWindow.h"

namespace coreml::mil {

namespace {

void matmulKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  Tensor y = ctx.in("y").asFloats();
  bool tx = ctx.getBool("transpose_x", false);
  bool ty = ctx.getBool("transpose_y", false);
  if (x.rank() == 0 || y.rank() == 0) ctx.fail("matmul needs tensors of rank 1 or more");
  bool xVec = x.rank() == 1, yVec = y.rank() == 1;
  Shape xs = x.shape, ys = y.shape;
  if (xVec) {
    xs.insert(xs.begin(), 1);
    tx = false;
  }
  if (yVec) {
    ys.push_back(1);
    ty = false;
  }
  std::int64_t M = tx ? xs[xs.size() - 1] : xs[xs.size() - 2];
  std::int64_t Kx = tx ? xs[xs.size() - 2] : xs[xs.size() - 1];
  std::int64_t Ky = ty ? ys[ys.size() - 1] : ys[ys.size() - 2];
  std::int64_t N = ty ? ys[ys.size() - 2] : ys[ys.size() - 1];
  if (Kx != Ky) {
    ctx.fail("inner dimensions differ (" + std::to_string(Kx) + " and " + std::to_string(Ky) + ")");
  }
  std::int64_t K = Kx;
  Shape xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2);
  Shape batch = broadcastShapes(ctx, {&xb, &yb});
  Shape out = batch;
  out.push_back(M);
  out.push_back(N);
  Tensor r = Tensor::make(DType::fp32, out);
  std::int64_t nb = shapeCount(batch);
  const std::int64_t xMat = xs[xs.size() - 1] * xs[xs.size() - 2];
  const std::int64_t yMat = ys[ys.size() - 1] * ys[ys.size() - 2];
  const int lda = static_cast<int>(xs.back());
  const int ldb = static_cast<int>(ys.back());
  if (M == 0 || N == 0 || nb == 0) {
    ctx.setOutput(0, std::move(r));
    return;
  }
  if (K == 0) {
    std::fill(r.f(), r.f() + r.count(), 0.0f);
  } else if (shapeCount(yb) == 1 && !tx && shapeCount(xb) == nb) {
    // One weight matrix for every batch: a single product over all rows.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, ty ? CblasTrans : CblasNoTrans,
                static_cast<int>(M * nb), static_cast<int>(N), static_cast<int>(K), 1.0f, x.f(),
                lda, y.f(), ldb, 0.0f, r.f(), static_cast<int>(N));
  } else {
    // Offsets of each batch's matrices under broadcasting.
    std::vector<std::int64_t> xo, yo;
    xo.reserve(nb);
    yo.reserve(nb);
    forEachBroadcastRow(batch, {&xb, &yb},
                        [&](const std::int64_t* o, const std::int64_t* inc, std::int64_t len) {
                          for (std::int64_t k = 0; k < len; ++k) {
                            xo.push_back((o[0] + k * inc[0]) * xMat);
                            yo.push_back((o[1] + k * inc[1]) * yMat);
                          }
                        });
    if (batch.empty()) {
      xo = {0};
      yo = {0};
    }
    for (std::int64_t b = 0; b < nb; ++b) {
      cblas_sgemm(CblasRowMajor, tx ? CblasTrans : CblasNoTrans, ty ? CblasTrans : CblasNoTrans,
                  static_cast<int>(M), static_cast<int>(N), static_cast<int>(K), 1.0f,
                  x.f() + xo[b], lda, y.f() + yo[b], ldb, 0.0f, r.f() + b * M * N,
                  static_cast<int>(N));
    }
  }
  if (xVec) out.erase(out.end() - 2);
  if (yVec) out.erase(out.end() - 1);
  ctx.setOutput(0, r.reshaped(out));
}

void linearKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  Tensor w = ctx.in("weight").asFloats();
  const Tensor* b = ctx.opt("bias");
  if (w.rank() != 2) ctx.fail("weight must be [out, in]");
  if (x.rank() < 1) ctx.fail("x must have rank 1 or more");
  std::int64_t N = w.shape[0], K = w.shape[1];
  if (x.shape.back() != K) {
    ctx.fail("x has " + std::to_string(x.shape.back()) + " features, weight expects " +
             std::to_string(K));
  }
  Tensor bias;
  if (b) {
    bias = b->asFloats();
    if (bias.count() != N) ctx.fail("bias must hold " + std::to_string(N) + " values");
  }
  Shape out = x.shape;
  out.back() = N;
  Tensor r = Tensor::make(DType::fp32, out);
  std::int64_t M = x.count() / std::max<std::int64_t>(K, 1);
  if (K == 0) M = shapeCount(Shape(x.shape.begin(), x.shape.end() - 1));
  float beta = 0.0f;
  if (b) {
    for (std::int64_t m = 0; m < M; ++m) std::memcpy(r.f() + m * N, bias.f(), N * sizeof(float));
    beta = 1.0f;
  } else if (K == 0) {
    std::fill(r.f(), r.f() + r.count(), 0.0f);
  }
  if (M > 0 && N > 0 && K > 0) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(M), static_cast<int>(N),
                static_cast<int>(K), 1.0f, x.f(), static_cast<int>(K), w.f(), static_cast<int>(K),
                beta, r.f(), static_cast<int>(N));
  }
  ctx.setOutput(0, std::move(r));
}

struct ConvGeometry {
  int spatial = 0;  // 1 or 2 (1-D convolutions run as H = 1)
  std::int64_t N = 0, Cin = 0, Cout = 0, groups = 1;
  std::int64_t inH = 1, inW = 1, kH = 1, kW = 1, outH = 1, outW = 1;
  std::int64_t sH = 1, sW = 1, dH = 1, dW = 1;
  std::int64_t padT = 0, padB = 0, padL = 0, padR = 0;
};

std::vector<std::int64_t> intsOr(OpContext& ctx, const char* name, std::size_t n, std::int64_t v) {
  if (!ctx.has(name)) return std::vector<std::int64_t>(n, v);
  auto out = ctx.getInts(name);
  if (out.size() != n) ctx.fail(std::string(name) + " must hold " + std::to_string(n) + " values");
  return out;
}

// Pads for "same": the output keeps ceil(in / stride) positions.
void samePads(std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t d, bool lower,
              std::int64_t& before, std::int64_t& after) {
  std::int64_t out = (in + s - 1) / s;
  std::int64_t total = std::max<std::int64_t>((out - 1) * s + (k - 1) * d + 1 - in, 0);
  before = lower ? (total + 1) / 2 : total / 2;
  after = total - before;
}

ConvGeometry convGeometry(OpContext& ctx, const Tensor& x, const Tensor& w, bool transpose) {
  ConvGeometry g;
  if (x.rank() != 3 && x.rank() != 4) ctx.fail("x must be [N, C, W] or [N, C, H, W]");
  if (w.rank() != x.rank()) ctx.fail("weight rank must match x");
  g.spatial = x.rank() - 2;
  std::size_t sp = static_cast<std::size_t>(g.spatial);
  g.N = x.shape[0];
  g.Cin = x.shape[1];
  g.groups = ctx.getInt("groups", 1);
  if (g.groups < 1 || g.Cin % g.groups != 0) ctx.fail("groups must divide the input channels");
  if (!transpose) {
    g.Cout = w.shape[0];
    if (w.shape[1] * g.groups != g.Cin) ctx.fail("weight input channels do not match x");
    if (g.Cout % g.groups != 0) ctx.fail("groups must divide the output channels");
  } else {
    if (w.shape[0] != g.Cin) ctx.fail("weight input channels do not match x");
    g.Cout = w.shape[1] * g.groups;
  }
  if (g.spatial == 2) {
    g.inH = x.shape[2];
    g.kH = w.shape[2];
  }
  g.inW = x.shape.back();
  g.kW = w.shape.back();
  auto strides = intsOr(ctx, "strides", sp, 1);
  auto dil = intsOr(ctx, "dilations", sp, 1);
  for (auto v : strides) {
    if (v < 1) ctx.fail("strides must be positive");
  }
  for (auto v : dil) {
    if (v < 1) ctx.fail("dilations must be positive");
  }
  if (g.spatial == 2) {
    g.sH = strides[0];
    g.dH = dil[0];
  }
  g.sW = strides.back();
  g.dW = dil.back();
  std::string padType = ctx.getString("pad_type", ctx.has("pad") ? "custom" : "valid");
  if (padType == "custom") {
    auto pad = intsOr(ctx, "pad", 2 * sp, 0);
    for (auto v : pad) {
      if (v < 0) ctx.fail("pads must not be negative");
    }
    if (g.spatial == 2) {
      g.padT = pad[0];
      g.padB = pad[1];
    }
    g.padL = pad[2 * sp - 2];
    g.padR = pad[2 * sp - 1];
  } else if (padType == "same" || padType == "same_lower") {
    bool lower = padType == "same_lower";
    if (transpose) {
      // Output = input × stride; the surplus of the full transposed span is cropped.
      auto crop = [&](std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t d,
                      std::int64_t& b, std::int64_t& a) {
        std::int64_t full = (in - 1) * s + (k - 1) * d + 1;
        std::int64_t total = std::max<std::int64_t>(full - in * s, 0);
        b = lower ? (total + 1) / 2 : total / 2;
        a = total - b;
      };
      if (g.spatial == 2) crop(g.inH, g.kH, g.sH, g.dH, g.padT, g.padB);
      crop(g.inW, g.kW, g.sW, g.dW, g.padL, g.padR);
    } else {
      if (g.spatial == 2) samePads(g.inH, g.kH, g.sH, g.dH, lower, g.padT, g.padB);
      samePads(g.inW, g.kW, g.sW, g.dW, lower, g.padL, g.padR);
    }
  } else if (padType != "valid") {
    ctx.fail("unknown pad_type \"" + padType + "\"");
  }
  if (!transpose) {
    std::int64_t spanH = (g.kH - 1) * g.dH + 1, spanW = (g.kW - 1) * g.dW + 1;
    std::int64_t h = g.inH + g.padT + g.padB - spanH, w2 = g.inW + g.padL + g.padR - spanW;
    if (h < 0 || w2 < 0) ctx.fail("the kernel is larger than the padded input");
    g.outH = h / g.sH + 1;
    g.outW = w2 / g.sW + 1;
  } else {
    g.outH = (g.inH - 1) * g.sH + (g.kH - 1) * g.dH + 1 - g.padT - g.padB;
    g.outW = (g.inW - 1) * g.sW + (g.kW - 1) * g.dW + 1 - g.padL - g.padR;
    if (ctx.has("output_shape")) {
      auto os = ctx.getInts("output_shape");
      if (os.size() != static_cast<std::size_t>(x.rank()))
        ctx.fail("output_shape has the wrong rank");
      std::int64_t wantW = os.back(), wantH = g.spatial == 2 ? os[2] : 1;
      if (wantW < 1 || wantH < 1 || wantW > g.outW + g.padR || wantH > g.outH + g.padB) {
        ctx.fail("output_shape does not fit the transposed convolution");
      }
      g.outW = wantW;
      g.outH = wantH;
    }
    if (g.outH < 1 || g.outW < 1) ctx.fail("the padding leaves no output");
  }
  return g;
}

void addBias(OpContext& ctx, Tensor& r, const ConvGeometry& g) {
  const Tensor* b = ctx.opt("bias");
  if (!b) return;
  Tensor bias = b->asFloats();
  if (bias.count() != g.Cout) ctx.fail("bias must hold one value per output channel");
  std::int64_t plane = g.outH * g.outW;
  for (std::int64_t n = 0; n < g.N; ++n) {
    for (std::int64_t c = 0; c < g.Cout; ++c) {
      float* p = r.f() + (n * g.Cout + c) * plane;
      float v = bias.f()[c];
      for (std::int64_t k = 0; k < plane; ++k) p[k] += v;
    }
  }
}

Shape convOutShape(const ConvGeometry& g) {
  if (g.spatial == 1) return {g.N, g.Cout, g.outW};
  return {g.N, g.Cout, g.outH, g.outW};
}

void convKernel(OpContext& ctx) {
  if (ctx.in("x").rank() == 5) return conv3dKernel(ctx);
  Tensor x = ctx.in("x").asFloats();
  Tensor w = ctx.in("weight").asFloats();
  ConvGeometry g = convGeometry(ctx, x, w, false);
  Tensor r = Tensor::make(DType::fp32, convOutShape(g));
  const std::int64_t cinG = g.Cin / g.groups, coutG = g.Cout / g.groups;
  const std::int64_t kk = g.kH * g.kW, outPlane = g.outH * g.outW, inPlane = g.inH * g.inW;
  const std::int64_t rows = cinG * kk;
  if (cinG == 1 && coutG == 1 && g.spatial == 1) {
    // Depthwise 1-D: one small filter per channel; a product per channel would be all overhead.
    parallelFor(g.N * g.Cout, 8, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t nc = b; nc < e; ++nc) {
        const float* src = x.f() + nc * inPlane;
        const float* wk = w.f() + (nc % g.Cout) * kk;
        float* dst = r.f() + nc * outPlane;
        for (std::int64_t ow = 0; ow < g.outW; ++ow) {
          float acc = 0;
          std::int64_t base = ow * g.sW - g.padL;
          for (std::int64_t k = 0; k < g.kW; ++k) {
            std::int64_t iw = base + k * g.dW;
            if (iw >= 0 && iw < g.inW) acc += wk[k] * src[iw];
          }
          dst[ow] = acc;
        }
      }
    });
    addBias(ctx, r, g);
    ctx.setOutput(0, std::move(r));
    return;
  }
  const bool direct = kk == 1 && g.sH == 1 && g.sW == 1 && g.padT + g.padB + g.padL + g.padR == 0;
  if (!direct && rows * outPlane > tensorElementLimit())
    ctx.fail("the convolution needs too much scratch memory");
  std::vector<float> cols(direct ? 0 : static_cast<std::size_t>(rows * outPlane));
  for (std::int64_t n = 0; n < g.N; ++n) {
    for (std::int64_t gr = 0; gr < g.groups; ++gr) {
      const float* src = x.f() + (n * g.Cin + gr * cinG) * inPlane;
      const float* colp = src;
      if (!direct) {
        parallelFor(rows, 16, [&](std::int64_t b, std::int64_t e) {
          for (std::int64_t row = b; row < e; ++row) {
            std::int64_t c = row / kk, ki = (row % kk) / g.kW, kj = row % g.kW;
            float* dst = cols.data() + row * outPlane;
            const float* plane = src + c * inPlane;
            for (std::int64_t oh = 0; oh < g.outH; ++oh) {
              std::int64_t ih = oh * g.sH - g.padT + ki * g.dH;
              float* d = dst + oh * g.outW;
              if (ih < 0 || ih >= g.inH) {
                std::fill(d, d + g.outW, 0.0f);
                continue;
              }
              const float* line = plane + ih * g.inW;
              std::int64_t off = kj * g.dW - g.padL;
              for (std::int64_t ow = 0; ow < g.outW; ++ow) {
                std::int64_t iw = ow * g.sW + off;
                d[ow] = (iw >= 0 && iw < g.inW) ? line[iw] : 0.0f;
              }
            }
          }
        });
        colp = cols.data();
      }
      const float* wg = w.f() + gr * coutG * rows;
      float* dst = r.f() + (n * g.Cout + gr * coutG) * outPlane;
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(coutG),
                  static_cast<int>(outPlane), static_cast<int>(rows), 1.0f, wg,
                  static_cast<int>(rows), colp, static_cast<int>(outPlane), 0.0f, dst,
                  static_cast<int>(outPlane));
    }
  }
  addBias(ctx, r, g);
  ctx.setOutput(0, std::move(r));
}

void convTransposeKernel(OpContext& ctx) {
  if (ctx.in("x").rank() == 5) return convTranspose3dKernel(ctx);
  Tensor x = ctx.in("x").asFloats();
  Tensor w = ctx.in("weight").asFloats();
  ConvGeometry g = convGeometry(ctx, x, w, true);
  Tensor r = Tensor::make(DType::fp32, convOutShape(g));
  std::fill(r.f(), r.f() + r.count(), 0.0f);
  const std::int64_t cinG = g.Cin / g.groups, coutG = g.Cout / g.groups;
  const std::int64_t kk = g.kH * g.kW, inPlane = g.inH * g.inW, outPlane = g.outH * g.outW;
  const std::int64_t rows = coutG * kk;
  if (rows * inPlane > tensorElementLimit())
    ctx.fail("the convolution needs too much scratch memory");
  std::vector<float> cols(static_cast<std::size_t>(rows * inPlane));
  for (std::int64_t n = 0; n < g.N; ++n) {
    for (std::int64_t gr = 0; gr < g.groups; ++gr) {
      // cols[coutG*kk, inPlane] = W_g^T · x_g, with W_g = [cinG, coutG*kk].
      const float* wg = w.f() + gr * cinG * rows;
      const float* xg = x.f() + (n * g.Cin + gr * cinG) * inPlane;
      cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(rows),
                  static_cast<int>(inPlane), static_cast<int>(cinG), 1.0f, wg,
                  static_cast<int>(rows), xg, static_cast<int>(inPlane), 0.0f, cols.data(),
                  static_cast<int>(inPlane));
      float* outBase = r.f() + (n * g.Cout + gr * coutG) * outPlane;
      parallelFor(coutG, 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t c = b; c < e; ++c) {
          float* plane = outBase + c * outPlane;
          for (std::int64_t ki = 0; ki < g.kH; ++ki) {
            for (std::int64_t kj = 0; kj < g.kW; ++kj) {
              const float* src = cols.data() + ((c * g.kH + ki) * g.kW + kj) * inPlane;
              for (std::int64_t ih = 0; ih < g.inH; ++ih) {
                std::int64_t oh = ih * g.sH + ki * g.dH - g.padT;
                if (oh < 0 || oh >= g.outH) continue;
                for (std::int64_t iw = 0; iw < g.inW; ++iw) {
                  std::int64_t ow = iw * g.sW + kj * g.dW - g.padL;
                  if (ow < 0 || ow >= g.outW) continue;
                  plane[oh * g.outW + ow] += src[ih * g.inW + iw];
                }
              }
            }
          }
        }
      });
    }
  }
  addBias(ctx, r, g);
  ctx.setOutput(0, std::move(r));
}

}  // namespace

void registerLinalgOps(std::vector<OpSpec>& ops) {
  ops.push_back({"matmul", {"x", "y"}, {"transpose_x", "transpose_y"}, 1, 1, matmulKernel});
  ops.push_back({"linear", {"x", "weight"}, {"bias"}, 1, 1, linearKernel});
  ops.push_back({"conv",
                 {"x", "weight"},
                 {"bias", "strides", "pad_type", "pad", "dilations", "groups"},
                 1,
                 1,
                 convKernel});
  ops.push_back({"conv_transpose",
                 {"x", "weight"},
                 {"bias", "strides", "pad_type", "pad", "dilations", "groups", "output_shape"},
                 1,
                 1,
                 convTransposeKernel});
}

}  // namespace coreml::mil
