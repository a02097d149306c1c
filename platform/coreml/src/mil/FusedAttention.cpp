/*
 * Computes softmax(q · kᵀ · scale + mask) · v in one step without holding the full score matrix.
 * attentionKernel checks the shapes, turns the broadcast batch dimensions into a table of offsets
 * and splits the query rows into blocks. Each block passes through product, mask, softmax and
 * second product in a small scores buffer and writes its own rows of the output, so the threads
 * share no written data. Shapes outside this path go to runReplacedSteps, which runs the steps
 * kept in the AttentionPlan.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "mil/Fusion.h"
#include "mil/OpsCommon.h"
#include "mil/TeamProduct.h"
#include "mil/VectorMath.h"

namespace coreml::mil {

namespace {

struct Matrices {
  Shape batch;
  std::int64_t rows = 0, cols = 0;
};

// Needs a rank of at least 2, which the kernel checks first. A [8, 4, 16] tensor gives batch [8],
// 4 rows and 16 columns.
Matrices split(const Tensor& t) {
  return {Shape(t.shape.begin(), t.shape.end() - 2), t.shape[t.rank() - 2], t.shape.back()};
}

// The steps the fused one replaced, one after the other, each intermediate value released
// once the next step has read it.
void runReplacedSteps(OpContext& ctx) {
  const auto* plan = dynamic_cast<const AttentionPlan*>(ctx.plan());
  if (!plan) ctx.fail("the shapes do not fit the attention kernel");
  for (std::size_t k = 0; k < plan->steps.size(); ++k) {
    const Step& st = plan->steps[k];
    OpContext step = ctx.forStep(st);
    st.spec->kernel(step);
    // Step k has just read what step k - 1 made. The last step's outputs are not released, since
    // they are the result.
    if (k > 0) {
      for (int slot : plan->steps[k - 1].outSlots) step.release(slot);
    }
  }
}

void attentionKernel(OpContext& ctx) {
  const Tensor& q0 = ctx.in("q");
  const Tensor& k0 = ctx.in("k");
  const Tensor& v0 = ctx.in("v");
  const Tensor* m0 = ctx.opt("mask");
  // Vectors, and masks that broadcast the scores to more rows or columns, are the replaced
  // steps' to compute (and programs that do not fit are theirs to report).
  if (q0.rank() < 2 || k0.rank() < 2 || v0.rank() < 2) return runReplacedSteps(ctx);
  Matrices qm = split(q0), km = split(k0), vm = split(v0);
  const std::int64_t M = qm.rows, D = qm.cols, N = km.rows, Dv = vm.cols;
  // A missing mask counts as a 1 by 1 matrix, so the shape checks and the offset table need no
  // special case for it.
  Shape maskShape = m0 ? m0->shape : Shape{1, 1};
  while (maskShape.size() < 2) maskShape.insert(maskShape.begin(), 1);
  const std::int64_t maskRows = maskShape[maskShape.size() - 2], maskCols = maskShape.back();
  if (km.cols != D || vm.rows != N || (maskRows != 1 && maskRows != M) ||
      (maskCols != 1 && maskCols != N)) {
    return runReplacedSteps(ctx);
  }
  Tensor q = q0.asFloats();
  Tensor k = k0.asFloats();
  Tensor v = v0.asFloats();
  Tensor mask;
  if (m0) mask = m0->asFloats();
  const float scale = static_cast<float>(ctx.getFloat("scale", 1.0));
  Shape mb(maskShape.begin(), maskShape.end() - 2);
  Shape batch = broadcastShapes(ctx, {&qm.batch, &km.batch, &vm.batch, &mb});
  Shape outShape = batch;
  outShape.push_back(M);
  outShape.push_back(Dv);
  Tensor out = Tensor::make(DType::fp32, outShape);
  const std::int64_t nb = shapeCount(batch);
  // Leaving here also guarantees M > 0 below, so blocks is at least 1 and the division by it is
  // valid.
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
                            // The broadcast runs over whole matrices, so a matrix index becomes an
                            // element offset through the matrix size: with M = 4 and D = 8, q's
                            // third matrix starts at 2 * 32 = 64.
                            offsets.push_back((o[a] + j * inc[a]) * matSizes[a]);
                          }
                        }
                      });
  // Tasks of a few query rows, each on one thread: the products' blocks, and so the values, do
  // not depend on the team.
  const std::int64_t blocks = (M + kAttentionRows - 1) / kAttentionRows;
  parallelFor(nb * blocks, 1, [&](std::int64_t first, std::int64_t last) {
    std::vector<float> scores(static_cast<std::size_t>(kAttentionRows * N));
    for (std::int64_t task = first; task < last; ++task) {
      const std::int64_t b = task / blocks, row0 = (task % blocks) * kAttentionRows;
      // The last block may be shorter: M = kAttentionRows + 1 gives two blocks, the second with
      // one row.
      const std::int64_t rows = std::min(kAttentionRows, M - row0);
      const std::int64_t* o = offsets.data() + b * 4;
      float* s = scores.data();
      if (N > 0 && D > 0) {
        ProductForm f;
        f.tb = 'T';
        f.M = rows;
        f.N = N;
        f.K = D;
        f.lda = D;
        f.ldb = D;
        f.ldc = N;
        f.alpha = scale;
        threadProduct(f, {q.f() + o[0] + row0 * D, k.f() + o[1], s});
      } else {
        // With D = 0 each score is a sum over no terms, hence zero; mask and softmax still apply
        // to it.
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
        ProductForm f;
        f.M = rows;
        f.N = Dv;
        f.K = N;
        f.lda = N;
        f.ldb = Dv;
        f.ldc = Dv;
        threadProduct(f, {s, v.f() + o[2], dst});
      } else {
        // Without keys there is nothing to sum, so the output rows are zero rather than left
        // unset.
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
