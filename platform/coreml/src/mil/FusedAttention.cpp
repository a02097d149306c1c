#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "mil/Dnnl.h"
#include "mil/Fusion.h"
#include "mil/OpsCommon.h"
#include "mil/VectorMath.h"

namespace coreml::mil {

namespace {

// Query rows per task: enough tasks to spread one short sequence over the threads, rows
// enough for the products to run at speed.
constexpr std::int64_t kRowBlock = 32;

struct Matrices {
  Shape batch;
  std::int64_t rows = 0, cols = 0;
};

Matrices split(const OpContext& ctx, const Tensor& t, const char* what) {
  if (t.rank() < 2) ctx.fail(std::string(what) + " must be a matrix or a batch of matrices");
  return {Shape(t.shape.begin(), t.shape.end() - 2), t.shape[t.rank() - 2], t.shape.back()};
}

void attentionKernel(OpContext& ctx) {
  Tensor q = ctx.in("q").asFloats();
  Tensor k = ctx.in("k").asFloats();
  Tensor v = ctx.in("v").asFloats();
  Tensor mask;
  if (const Tensor* m = ctx.opt("mask")) mask = m->asFloats();
  const float scale = static_cast<float>(ctx.getFloat("scale", 1.0));
  Matrices qm = split(ctx, q, "q"), km = split(ctx, k, "k"), vm = split(ctx, v, "v");
  const std::int64_t M = qm.rows, D = qm.cols, N = km.rows, Dv = vm.cols;
  if (km.cols != D) ctx.fail("query and key widths differ");
  if (vm.rows != N) ctx.fail("key and value lengths differ");
  Shape maskShape = mask.data ? mask.shape : Shape{1, 1};
  while (maskShape.size() < 2) maskShape.insert(maskShape.begin(), 1);
  const std::int64_t maskRows = maskShape[maskShape.size() - 2], maskCols = maskShape.back();
  if ((maskRows != 1 && maskRows != M) || (maskCols != 1 && maskCols != N)) {
    ctx.fail("the mask does not fit the attention scores");
  }
  Shape mb(maskShape.begin(), maskShape.end() - 2);
  Shape batch = broadcastShapes(ctx, {&qm.batch, &km.batch, &vm.batch, &mb});
  Shape outShape = batch;
  outShape.push_back(M);
  outShape.push_back(Dv);
  Tensor out = Tensor::make(DType::fp32, outShape);
  const std::int64_t nb = shapeCount(batch);
  if (out.count() == 0) {
    ctx.setOutput(0, std::move(out));
    return;
  }
  // Element offsets of each batch's matrices under broadcasting.
  std::vector<std::int64_t> offsets;
  offsets.reserve(static_cast<std::size_t>(nb) * 4);
  const std::int64_t matSizes[4] = {M * D, N * D, N * Dv, maskRows * maskCols};
  forEachBroadcastRow(batch, {&qm.batch, &km.batch, &vm.batch, &mb},
                      [&](const std::int64_t* o, const std::int64_t* inc, std::int64_t len) {
                        for (std::int64_t j = 0; j < len; ++j) {
                          for (int a = 0; a < 4; ++a) {
                            offsets.push_back((o[a] + j * inc[a]) * matSizes[a]);
                          }
                        }
                      });
  syncDnnlThreads();
  const std::int64_t blocks = (M + kRowBlock - 1) / kRowBlock;
  parallelFor(nb * blocks, 1, [&](std::int64_t first, std::int64_t last) {
    std::vector<float> scores(static_cast<std::size_t>(kRowBlock * N));
    for (std::int64_t task = first; task < last; ++task) {
      const std::int64_t b = task / blocks, row0 = (task % blocks) * kRowBlock;
      const std::int64_t rows = std::min(kRowBlock, M - row0);
      const std::int64_t* o = offsets.data() + b * 4;
      float* s = scores.data();
      if (N > 0 && D > 0) {
        dnnl_sgemm('N', 'T', rows, N, D, scale, q.f() + o[0] + row0 * D, D, k.f() + o[1], D, 0.0f,
                   s, N);
      } else {
        std::fill(s, s + rows * N, 0.0f);
      }
      for (std::int64_t r = 0; r < rows; ++r) {
        float* row = s + r * N;
        if (mask.data) {
          const float* m = mask.f() + o[3] + (maskRows == 1 ? 0 : (row0 + r) * maskCols);
          if (maskCols == 1) {
            for (std::int64_t j = 0; j < N; ++j) row[j] += m[0];
          } else {
            for (std::int64_t j = 0; j < N; ++j) row[j] += m[j];
          }
        }
        if (N > 0) softmaxValues(row, row, N);
      }
      float* dst = out.f() + b * M * Dv + row0 * Dv;
      if (N > 0) {
        dnnl_sgemm('N', 'N', rows, Dv, N, 1.0f, s, N, v.f() + o[2], Dv, 0.0f, dst, Dv);
      } else {
        std::fill(dst, dst + rows * Dv, 0.0f);
      }
    }
  });
  ctx.setOutput(0, std::move(out));
}

}  // namespace

const OpSpec& fusedAttentionOp() {
  static const OpSpec spec{
      "fused_attention", {"q", "k", "v", "scale"}, {"mask"}, 1, 1, attentionKernel, false};
  return spec;
}

}  // namespace coreml::mil
