/*
 * Sorts and running sums along one axis of a tensor of any rank. Each kernel reads its input as
 * floats, normalises the axis, and uses lanes() to split the shape into runs along that axis,
 * which it then works through one by one. The two sorting kernels share sortLane(), which orders
 * positions and leaves the data in place, so values and indices both come from one index list.
 * registerSortOps() adds the kernels to the op table.
 */
#include <algorithm>
#include <cmath>
#include <numeric>

#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

// Element j of lane (o, i) sits at (o * d + j) * inner + i in row-major data. Shape {2, 3, 4} with
// axis 1 gives outer 2, d 3 and inner 4, so neighbours in a lane are 4 floats apart.
struct Lanes {
  std::int64_t outer = 1, d = 1, inner = 1;
};

Lanes lanes(const Tensor& x, int axis) {
  Lanes l;
  for (int k = 0; k < axis; ++k) l.outer *= x.shape[k];
  l.d = x.shape[axis];
  for (int k = axis + 1; k < x.rank(); ++k) l.inner *= x.shape[k];
  return l;
}

// Indices of one lane in sorted order (stable; NaN sorts as largest).
void sortLane(const float* p, std::int64_t d, std::int64_t inner, bool ascending,
              std::vector<std::int32_t>& idx) {
  idx.resize(static_cast<std::size_t>(d));
  std::iota(idx.begin(), idx.end(), 0);
  auto key = [&](std::int32_t i) { return p[i * inner]; };
  std::stable_sort(idx.begin(), idx.end(), [&](std::int32_t a, std::int32_t b) {
    float va = key(a), vb = key(b);
    // A plain < is false both ways against NaN, which would make NaN equal to every number and
    // break the strict weak order std::stable_sort needs. With these tests NaNs go last when
    // ascending and first when descending.
    if (std::isnan(va) || std::isnan(vb))
      return ascending ? (!std::isnan(va) && std::isnan(vb)) : (std::isnan(va) && !std::isnan(vb));
    return ascending ? va < vb : va > vb;
  });
}

void topkKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  if (x.rank() == 0) ctx.fail("topk needs a tensor");
  int axis = normalizeAxis(ctx, ctx.getInt("axis", -1), x.rank());
  std::int64_t k = ctx.getInt("k", 1);
  bool ascending = ctx.getBool("ascending", false);
  Lanes l = lanes(x, axis);
  if (k == -1 && ctx.opset() >= 17) k = l.d;  // every element, sorted
  if (k < 0 || k > l.d) ctx.fail("k must be between 0 and the axis size");
  Shape out = x.shape;
  out[axis] = k;
  Tensor values = Tensor::make(DType::fp32, out), indices = Tensor::make(DType::int32, out);
  std::vector<std::int32_t> idx;
  for (std::int64_t o = 0; o < l.outer; ++o) {
    for (std::int64_t i = 0; i < l.inner; ++i) {
      const float* p = x.f() + o * l.d * l.inner + i;
      sortLane(p, l.d, l.inner, ascending, idx);
      for (std::int64_t j = 0; j < k; ++j) {
        // The output axis has length k, so its stride uses k where the input pointer uses l.d.
        std::int64_t at = (o * k + j) * l.inner + i;
        values.f()[at] = p[idx[j] * l.inner];
        indices.i()[at] = idx[j];
      }
    }
  }
  ctx.setOutput(0, std::move(values));
  if (ctx.outputCount() > 1) ctx.setOutput(1, std::move(indices));
}

void argsortKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  if (x.rank() == 0) ctx.fail("argsort needs a tensor");
  int axis = normalizeAxis(ctx, ctx.getInt("axis", -1), x.rank());
  bool ascending = ctx.getBool("ascending", false);
  Lanes l = lanes(x, axis);
  Tensor r = Tensor::make(DType::int32, x.shape);
  std::vector<std::int32_t> idx;
  for (std::int64_t o = 0; o < l.outer; ++o) {
    for (std::int64_t i = 0; i < l.inner; ++i) {
      sortLane(x.f() + o * l.d * l.inner + i, l.d, l.inner, ascending, idx);
      for (std::int64_t j = 0; j < l.d; ++j) r.i()[(o * l.d + j) * l.inner + i] = idx[j];
    }
  }
  ctx.setOutput(0, std::move(r));
}

void cumsumKernel(OpContext& ctx) {
  const Tensor& x0 = ctx.in("x");
  if (x0.rank() == 0) ctx.fail("cumsum needs a tensor");
  int axis = normalizeAxis(ctx, ctx.getInt("axis", 0), x0.rank());
  bool exclusive = ctx.getBool("exclusive", false), reverse = ctx.getBool("reverse", false);
  Tensor x = x0.asFloats();
  Lanes l = lanes(x, axis);
  Tensor r = Tensor::make(DType::fp32, x.shape);
  for (std::int64_t o = 0; o < l.outer; ++o) {
    for (std::int64_t i = 0; i < l.inner; ++i) {
      double acc = 0;
      for (std::int64_t s = 0; s < l.d; ++s) {
        std::int64_t j = reverse ? l.d - 1 - s : s;
        std::int64_t at = (o * l.d + j) * l.inner + i;
        double v = x.f()[at];
        // Adding before or after the store is what separates the modes: 1, 2, 3 gives 1, 3, 6, or
        // 0, 1, 3 when exclusive, and 5, 3, 0 when exclusive and reversed.
        if (!exclusive) acc += v;
        r.f()[at] = static_cast<float>(acc);
        if (exclusive) acc += v;
      }
    }
  }
  ctx.setOutput(0, x0.holdsFloats() ? std::move(r) : r.asInts());
}

}  // namespace

void registerSortOps(std::vector<OpSpec>& ops) {
  ops.push_back({"topk",
                 {"x"},
                 {"k", "axis", "ascending", "sort", "return_indices", "output_indices_dtype"},
                 1,
                 2,
                 topkKernel});
  ops.push_back({"argsort", {"x"}, {"axis", "ascending"}, 1, 1, argsortKernel});
  ops.push_back({"cumsum", {"x"}, {"axis", "exclusive", "reverse"}, 1, 1, cumsumKernel});
}

}  // namespace coreml::mil
