/*
 * Runs the element-wise items of an epilogue on a finished float result. applyTo walks the items
 * in order, sends activations to applyActivation and otherwise scales or adds in place. Only an
 * addend that broadcasts the result to another shape makes it allocate a new tensor, which the
 * later items then work on.
 */
#include "mil/Epilogue.h"

#include <cmath>

#include "mil/FastMath.h"
#include "mil/OpsCommon.h"
#include "mil/VectorMath.h"

namespace coreml::mil {

namespace {

// The same formulas as the stand-alone activation operations, so that a fused step and the
// operations it replaces agree to rounding.
template <typename F>
void mapInPlace(float* v, std::int64_t n, F f) {
  parallelFor(n, 1 << 15, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t k = b; k < e; ++k) v[k] = f(v[k]);
  });
}

}  // namespace

void applyActivation(Activation a, float* v, std::int64_t n) {
  // The same loops as the stand-alone operations, so that a fused step and the operations it
  // replaces agree.
  auto over = [&](void (*values)(const float*, float*, std::int64_t)) {
    parallelFor(n, 1 << 15, [&](std::int64_t b, std::int64_t e) { values(v + b, v + b, e - b); });
  };
  switch (a) {
    case Activation::relu:
      mapInPlace(v, n, [](float x) { return x > 0 ? x : 0.0f; });
      break;
    case Activation::sigmoid:
      over(sigmoidValues);
      break;
    case Activation::silu:
      over(siluValues);
      break;
    case Activation::geluExact:
      mapInPlace(v, n,
                 [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); });
      break;
    case Activation::geluTanh:
      over(geluTanhValues);
      break;
    case Activation::geluSigmoid:
      over(geluSigmoidValues);
      break;
  }
}

Tensor Epilogue::applyTo(OpContext& ctx, Tensor r, std::size_t first) const {
  for (std::size_t k = first; k < items.size(); ++k) {
    const Item& item = items[k];
    // Counted anew for each item, because an add before it may have replaced r with a larger
    // tensor.
    const std::int64_t n = r.count();
    if (item.kind == Item::Kind::activation) {
      applyActivation(item.activation, r.f(), n);
    } else if (item.kind == Item::Kind::scale) {
      float s = item.scale;
      mapInPlace(r.f(), n, [s](float x) { return x * s; });
    } else {
      Tensor y = ctx.in(item.operand.c_str()).asFloats();
      Shape out = broadcastShapes(ctx, {&r.shape, &y.shape});
      // The sum fits in place only if broadcasting leaves r's shape alone: [2, 3] plus [3] does,
      // while [1, 3] plus [2, 3] needs a new [2, 3] tensor.
      if (out == r.shape) {
        float* d = r.f();
        if (y.shape == r.shape) {
          const float* s = y.f();
          parallelFor(n, 1 << 16, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t j = b; j < e; ++j) d[j] += s[j];
          });
        } else {
          forEachBroadcastRow(
              out, {&r.shape, &y.shape},
              [&](const std::int64_t* o, const std::int64_t* inc, std::int64_t len) {
                // For each row, o holds the operands' start offsets and inc their strides. An
                // addend of shape [2, 1] has stride 0 along a row of three, so its one value is
                // added three times.
                const float* s = y.f() + o[1];
                for (std::int64_t j = 0; j < len; ++j) d[o[0] + j] += s[j * inc[1]];
              });
        }
      } else {
        Tensor grown = Tensor::make(DType::fp32, out);
        float* d = grown.f();
        forEachBroadcastRow(out, {&r.shape, &y.shape},
                            [&](const std::int64_t* o, const std::int64_t* inc, std::int64_t len) {
                              const float* a = r.f() + o[0];
                              const float* s = y.f() + o[1];
                              for (std::int64_t j = 0; j < len; ++j)
                                d[j] = a[j * inc[0]] + s[j * inc[1]];
                              // The output is written densely, so this relies on the rows arriving
                              // in the order they lie in memory.
                              d += len;
                            });
        r = std::move(grown);
      }
    }
  }
  return r;
}

}  // namespace coreml::mil
