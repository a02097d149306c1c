/*
 * Collapses or rescales tensors along chosen axes: reductions, argmax and argmin, softmax, and
 * layer, batch and instance normalisation. Each kernel converts its input to floats, computes into
 * a new tensor and sets it as output 0. The reductions share one walk that maps every input
 * element to its accumulator, while most of the others view the tensor as [outer, d, inner] and
 * step through a group with stride inner. Softmax, layer and batch norm split their independent
 * groups over parallel tasks. Sums for the reductions and for the computed means and variances are
 * kept in double and narrowed to float late.
 */
#include <cmath>
#include <limits>

#include "mil/CpuClones.h"
#include "mil/FastMath.h"
#include "mil/OpsCommon.h"
#include "mil/SpatialWindow.h"
#include "mil/VectorMath.h"

namespace coreml::mil {

namespace {

enum class Red { sum, mean, max, min, prod, l2, l1, sumsq, logsumexp };

// Reduces x over the given axes (all when absent).
template <Red R>
void reduceKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  int r = x.rank();
  bool keep = ctx.getBool("keep_dims", false);
  // Without axes every dimension is reduced; a list that is present but empty reduces none.
  // Repeated axes only set the same flag again.
  std::vector<bool> red(r, !ctx.has("axes"));
  if (ctx.has("axes")) {
    for (auto a : ctx.getInts("axes")) red[normalizeAxis(ctx, a, r)] = true;
  }
  // kept holds size 1 for each reduced axis whatever keep_dims says, and has as many elements as
  // out. Reducing axis 1 of [2, 3, 4] gives kept [2, 1, 4] and, without keep_dims, out [2, 4].
  Shape kept(r);
  Shape out;
  std::int64_t groupSize = 1;
  for (int k = 0; k < r; ++k) {
    kept[k] = red[k] ? 1 : x.shape[k];
    if (red[k]) groupSize *= x.shape[k];
    if (!red[k])
      out.push_back(x.shape[k]);
    else if (keep)
      out.push_back(1);
  }
  std::int64_t nOut = shapeCount(kept);
  // An empty group has no largest or smallest value. The other reductions go on: a sum gives 0, a
  // product 1 and a mean NaN.
  if (groupSize == 0 && (R == Red::max || R == Red::min)) ctx.fail("cannot reduce an empty axis");
  // Each accumulator starts at the value that leaves its operation unchanged.
  std::vector<double> acc(static_cast<std::size_t>(nOut), R == Red::max    ? -INFINITY
                                                          : R == Red::min  ? INFINITY
                                                          : R == Red::prod ? 1.0
                                                                           : 0.0);
  std::vector<double> maxes;
  if (R == Red::logsumexp) {
    // First pass: maxima for a stable sum.
    maxes.assign(static_cast<std::size_t>(nOut), -INFINITY);
  }
  auto ks = stridesOf(kept);
  std::vector<std::int64_t> map(r);
  // A zero step on reduced axes sends all their elements to the same accumulator. For [2, 3]
  // reduced over axis 0 the map is {0, 1}, so o runs 0, 1, 2, 0, 1, 2.
  for (int k = 0; k < r; ++k) map[k] = red[k] ? 0 : ks[k];
  auto xs = stridesOf(x.shape);
  std::int64_t n = x.count();
  // Visits the elements in memory order and keeps the accumulator index up to date by counting
  // like an odometer, without dividing. A scalar has no axes to advance and is visited once.
  auto walk = [&](auto&& fn) {
    std::vector<std::int64_t> idx(r, 0);
    std::int64_t o = 0;
    for (std::int64_t j = 0; j < n; ++j) {
      fn(j, o);
      for (int k = r - 1; k >= 0; --k) {
        ++idx[k];
        o += map[k];
        if (idx[k] < x.shape[k]) break;
        // Undoes the steps taken along a finished axis before the carry moves to the next outer
        // one.
        o -= map[k] * x.shape[k];
        idx[k] = 0;
      }
    }
  };
  if (R == Red::logsumexp) {
    walk([&](std::int64_t j, std::int64_t o) { maxes[o] = std::max<double>(maxes[o], x.f()[j]); });
  }
  walk([&](std::int64_t j, std::int64_t o) {
    double v = x.f()[j];
    double& a = acc[o];
    if constexpr (R == Red::sum || R == Red::mean) a += v;
    // Once a NaN is stored no comparison displaces it, so it reaches the result; min works the
    // same way.
    if constexpr (R == Red::max) a = std::isnan(v) || v > a ? v : a;
    if constexpr (R == Red::min) a = std::isnan(v) || v < a ? v : a;
    if constexpr (R == Red::prod) a *= v;
    if constexpr (R == Red::l2 || R == Red::sumsq) a += v * v;
    if constexpr (R == Red::l1) a += std::fabs(v);
    // Exponents are at most 0 after subtracting the maximum, so they cannot overflow. Two values
    // of 1000 add up to 2 here, and the end result is 1000 + log(2), about 1000.69.
    if constexpr (R == Red::logsumexp) a += std::exp(v - maxes[o]);
  });
  Tensor res = Tensor::make(DType::fp32, out);
  for (std::int64_t j = 0; j < nOut; ++j) {
    double a = acc[j];
    if (R == Red::mean) a = groupSize ? a / groupSize : NAN;
    if (R == Red::l2) a = std::sqrt(a);
    if (R == Red::logsumexp) a = maxes[j] + std::log(a);
    res.f()[j] = static_cast<float>(a);
  }
  ctx.setOutput(0, std::move(res));
}

template <bool Max>
void argKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  int r = x.rank();
  if (r == 0) ctx.fail("cannot reduce a scalar");
  int axis = normalizeAxis(ctx, ctx.getInt("axis", -1), r);
  bool keep = ctx.getBool("keep_dims", false);
  // The tensor is seen as [outer, d, inner]. For [2, 3, 4] and axis 1, group o = 1, i = 2 begins
  // at 1 * 12 + 2 = 14 and continues at 18 and 22.
  std::int64_t outer = 1, inner = 1, d = x.shape[axis];
  if (d == 0) ctx.fail("cannot reduce an empty axis");
  for (int k = 0; k < axis; ++k) outer *= x.shape[k];
  for (int k = axis + 1; k < r; ++k) inner *= x.shape[k];
  Shape out;
  for (int k = 0; k < r; ++k) {
    if (k != axis)
      out.push_back(x.shape[k]);
    else if (keep)
      out.push_back(1);
  }
  Tensor res = Tensor::make(DType::int32, out);
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::int64_t i = 0; i < inner; ++i) {
      const float* p = x.f() + o * d * inner + i;
      // Starting from element 0 is valid because an empty axis was rejected above.
      std::int64_t best = 0;
      float bv = p[0];
      for (std::int64_t k = 1; k < d; ++k) {
        float v = p[k * inner];
        // The first of equal values wins; a NaN wins over any number.
        if (std::isnan(bv)) break;
        if (Max ? (v > bv || std::isnan(v)) : (v < bv || std::isnan(v))) {
          bv = v;
          best = k;
        }
      }
      res.i()[o * inner + i] = static_cast<std::int32_t>(best);
    }
  }
  ctx.setOutput(0, std::move(res));
}

// Both variants subtract the maximum of each group before exponentiating; Log then subtracts the
// log of the sum where plain softmax divides by it.
template <bool Log>
void softmaxKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  int r = x.rank();
  if (r == 0) ctx.fail("softmax needs a tensor");
  int axis = normalizeAxis(ctx, ctx.getInt("axis", -1), r);
  std::int64_t outer = 1, inner = 1, d = x.shape[axis];
  for (int k = 0; k < axis; ++k) outer *= x.shape[k];
  for (int k = axis + 1; k < r; ++k) inner *= x.shape[k];
  Tensor res = Tensor::make(DType::fp32, x.shape);
  parallelFor(outer * inner, 256, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t g = b; g < e; ++g) {
      // Turns the flat group number back into its outer and inner position, so parallel tasks can
      // take any range of groups.
      std::int64_t o = g / inner, i = g % inner;
      const float* p = x.f() + o * d * inner + i;
      float* q = res.f() + o * d * inner + i;
      // Plain softmax over contiguous values goes to the shared routine; strided groups and
      // log_softmax continue below.
      if (!Log && inner == 1 && d > 0) {
        softmaxValues(p, q, d);
        continue;
      }
      float m = -INFINITY;
      // With the maximum taken off, the largest exponential is 1 and large inputs cannot overflow.
      for (std::int64_t k = 0; k < d; ++k) m = std::max(m, p[k * inner]);
      float s = 0;
      if (inner == 1) {
        // The running sum ties each iteration to the one before, so it has its own loop and the
        // exponentials stay free to vectorise.
        for (std::int64_t k = 0; k < d; ++k) q[k] = fastmath::expf(p[k] - m);
        for (std::int64_t k = 0; k < d; ++k) s += q[k];
      } else {
        for (std::int64_t k = 0; k < d; ++k) {
          float v = fastmath::expf(p[k * inner] - m);
          q[k * inner] = v;
          s += v;
        }
      }
      if (Log) {
        float ls = std::log(s);
        // Working on the inputs rather than on log(q) keeps very unlikely classes finite: at 200
        // below the maximum the exponential underflows to 0 in float, yet the result is still
        // about -200.
        for (std::int64_t k = 0; k < d; ++k) q[k * inner] = p[k * inner] - m - ls;
      } else {
        float inv = 1.0f / s;
        for (std::int64_t k = 0; k < d; ++k) q[k * inner] *= inv;
      }
    }
  });
  ctx.setOutput(0, std::move(res));
}

// One contiguous row normalised: mean and variance summed in double precision in eight
// interleaved partial sums, so that the sums vectorise; built for each vector width the
// processor may have.
MIL_CPU_CLONES void normalizeRow(const float* __restrict p, float* __restrict q, std::int64_t d,
                                 const float* gamma, const float* beta, float eps) {
  // Sums term over the row. Whole blocks of eight feed the partial sums and the rest goes to
  // part[0]: for d = 19, two blocks and then 3 values.
  auto total = [&](auto term) {
    double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int64_t k = 0;
    for (; k + 8 <= d; k += 8) {
      for (int j = 0; j < 8; ++j) part[j] += term(p[k + j]);
    }
    for (; k < d; ++k) part[0] += term(p[k]);
    return ((part[0] + part[1]) + (part[2] + part[3])) +
           ((part[4] + part[5]) + (part[6] + part[7]));
  };
  const double mean =
      total([](float v) { return static_cast<double>(v); }) / static_cast<double>(d);
  // A second pass over the row, measuring from the mean in double before it is rounded to float.
  // The divisor is d, not d - 1.
  const double var = total([mean](float v) {
                       const double t = v - mean;
                       return t * t;
                     }) /
                     static_cast<double>(d);
  // eps sits inside the root so that a constant row stays finite: with variance 0 and eps 1e-5 the
  // factor is about 316, applied to differences of about 0.
  const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
  const float m = static_cast<float>(mean);
  // The choice is made once per row, which keeps tests for absent tensors out of the loops.
  if (gamma && beta) {
    for (std::int64_t k = 0; k < d; ++k) q[k] = (p[k] - m) * inv * gamma[k] + beta[k];
  } else if (gamma) {
    for (std::int64_t k = 0; k < d; ++k) q[k] = (p[k] - m) * inv * gamma[k];
  } else if (beta) {
    for (std::int64_t k = 0; k < d; ++k) q[k] = (p[k] - m) * inv + beta[k];
  } else {
    for (std::int64_t k = 0; k < d; ++k) q[k] = (p[k] - m) * inv;
  }
}

// Normalises each group over the given axes, or over all axes when none are given, then applies
// the optional scale and offset.
void layerNormKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  int r = x.rank();
  std::vector<bool> red(r, false);
  if (ctx.has("axes")) {
    for (auto a : ctx.getInts("axes")) red[normalizeAxis(ctx, a, r)] = true;
  } else {
    std::fill(red.begin(), red.end(), true);
  }
  int first = -1, last = -1;
  for (int k = 0; k < r; ++k) {
    if (red[k]) {
      if (first < 0) first = k;
      last = k;
    }
  }
  // No axis to normalise over, as with an empty axes list or a scalar: x is passed through.
  if (first < 0) {
    ctx.setOutput(0, x);
    return;
  }
  // The code below needs the axes to be adjacent so that they merge into one length d. Axes {1, 2}
  // qualify, while {1, 3} leave a gap at 2 and take the general routine.
  for (int k = first; k <= last; ++k) {
    if (!red[k]) return layerNormOverAxes(ctx, x, red);
  }
  std::int64_t outer = 1, d = 1, inner = 1;
  for (int k = 0; k < first; ++k) outer *= x.shape[k];
  for (int k = first; k <= last; ++k) d *= x.shape[k];
  for (int k = last + 1; k < r; ++k) inner *= x.shape[k];
  Tensor gamma, beta;
  // gamma and beta hold one value per position of the merged axes, indexed by k, so their count
  // must be d.
  if (const Tensor* g = ctx.opt("gamma")) {
    gamma = g->asFloats();
    if (gamma.count() != d) ctx.fail("gamma must match the normalized shape");
  }
  if (const Tensor* b = ctx.opt("beta")) {
    beta = b->asFloats();
    if (beta.count() != d) ctx.fail("beta must match the normalized shape");
  }
  float eps = static_cast<float>(ctx.getFloat("epsilon", 1e-5));
  Tensor res = Tensor::make(DType::fp32, x.shape);
  // Longer rows give fewer rows per task. The inner maximum avoids dividing by zero when d is 0,
  // and the outer one keeps the grain at 1 or more for very long rows.
  const std::int64_t rowGrain =
      std::max<std::int64_t>(1, kParallelElements / 2 / std::max<std::int64_t>(d, 1));
  parallelFor(outer * inner, rowGrain, [&](std::int64_t b, std::int64_t e) {
    if (inner == 1) {
      for (std::int64_t g = b; g < e; ++g) {
        normalizeRow(x.f() + g * d, res.f() + g * d, d, gamma.data ? gamma.f() : nullptr,
                     beta.data ? beta.f() : nullptr, eps);
      }
      return;
    }
    // The same arithmetic as normalizeRow for groups whose elements lie inner apart, which happens
    // when the normalised axes are not the last ones.
    for (std::int64_t g = b; g < e; ++g) {
      std::int64_t o = g / inner, i = g % inner;
      const float* p = x.f() + o * d * inner + i;
      float* q = res.f() + o * d * inner + i;
      double mean = 0;
      for (std::int64_t k = 0; k < d; ++k) mean += p[k * inner];
      mean /= static_cast<double>(d);
      double var = 0;
      for (std::int64_t k = 0; k < d; ++k) {
        double t = p[k * inner] - mean;
        var += t * t;
      }
      var /= static_cast<double>(d);
      float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
      float m = static_cast<float>(mean);
      for (std::int64_t k = 0; k < d; ++k) {
        float v = (p[k * inner] - m) * inv;
        if (gamma.data) v *= gamma.f()[k];
        if (beta.data) v += beta.f()[k];
        q[k * inner] = v;
      }
    }
  });
  ctx.setOutput(0, std::move(res));
}

// Uses the mean and variance passed in and computes none from x, so each plane becomes a plain
// scale and shift.
void batchNormKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  if (x.rank() < 2) ctx.fail("x must have a channel axis");
  std::int64_t N = x.shape[0], C = x.shape[1];
  std::int64_t inner = 1;
  for (int k = 2; k < x.rank(); ++k) inner *= x.shape[k];
  // An absent tensor becomes a neutral vector, so the loop below needs no special cases.
  auto vec = [&](const char* name, float fallback) {
    std::vector<float> v(static_cast<std::size_t>(C), fallback);
    if (const Tensor* t = ctx.opt(name)) {
      Tensor f = t->asFloats();
      if (f.count() != C) ctx.fail(std::string(name) + " must hold one value per channel");
      for (std::int64_t c = 0; c < C; ++c) v[c] = f.f()[c];
    }
    return v;
  };
  auto mean = vec("mean", 0), var = vec("variance", 1), gamma = vec("gamma", 1),
       beta = vec("beta", 0);
  float eps = static_cast<float>(ctx.getFloat("epsilon", 1e-5));
  Tensor res = Tensor::make(DType::fp32, x.shape);
  const std::int64_t planeGrain =
      std::max<std::int64_t>(1, kParallelElements / std::max<std::int64_t>(inner, 1));
  parallelFor(N * C, planeGrain, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t nc = first; nc < last; ++nc) {
      // Planes are numbered across batch and channel: with C = 3, plane 4 is batch 1, channel 1.
      const std::int64_t c = nc % C;
      // Folds normalisation, gamma and beta into one multiply and add. Leaving eps aside, mean 2,
      // variance 4, gamma 1 and beta 0 give scale 0.5 and shift -1, so 6 maps to 2.
      float scale = gamma[c] / std::sqrt(var[c] + eps);
      float shift = beta[c] - mean[c] * scale;
      const float* p = x.f() + nc * inner;
      float* q = res.f() + nc * inner;
      for (std::int64_t k = 0; k < inner; ++k) q[k] = p[k] * scale + shift;
    }
  });
  ctx.setOutput(0, std::move(res));
}

// Like batch_norm it works per [N, C] plane, but it takes the statistics from the plane itself.
void instanceNormKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  if (x.rank() < 3) ctx.fail("x must be [N, C, ...]");
  std::int64_t N = x.shape[0], C = x.shape[1], inner = 1;
  for (int k = 2; k < x.rank(); ++k) inner *= x.shape[k];
  Tensor gamma, beta;
  if (const Tensor* g = ctx.opt("gamma")) gamma = g->asFloats();
  if (const Tensor* b = ctx.opt("beta")) beta = b->asFloats();
  if ((gamma.data && gamma.count() != C) || (beta.data && beta.count() != C))
    ctx.fail("gamma and beta need one value per channel");
  float eps = static_cast<float>(ctx.getFloat("epsilon", 1e-5));
  Tensor res = Tensor::make(DType::fp32, x.shape);
  for (std::int64_t g = 0; g < N * C; ++g) {
    std::int64_t c = g % C;
    const float* p = x.f() + g * inner;
    float* q = res.f() + g * inner;
    double mean = 0, var = 0;
    for (std::int64_t k = 0; k < inner; ++k) mean += p[k];
    // The lower bound of 1 avoids dividing by zero when a spatial dimension is empty.
    mean /= static_cast<double>(std::max<std::int64_t>(inner, 1));
    for (std::int64_t k = 0; k < inner; ++k) var += (p[k] - mean) * (p[k] - mean);
    var /= static_cast<double>(std::max<std::int64_t>(inner, 1));
    float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    for (std::int64_t k = 0; k < inner; ++k) {
      float v = (p[k] - static_cast<float>(mean)) * inv;
      // Indexed by channel, so the whole plane shares one gamma and one beta, unlike layer_norm
      // with its value per position.
      if (gamma.data) v *= gamma.f()[c];
      if (beta.data) v += beta.f()[c];
      q[k] = v;
    }
  }
  ctx.setOutput(0, std::move(res));
}

}  // namespace

void registerReduceOps(std::vector<OpSpec>& ops) {
  // The nine plain reductions take the same attributes and differ only in name and kernel
  // instance.
  auto red = [&](const char* n, KernelFn k) {
    ops.push_back({n, {"x"}, {"axes", "keep_dims"}, 1, 1, k});
  };
  red("reduce_sum", reduceKernel<Red::sum>);
  red("reduce_mean", reduceKernel<Red::mean>);
  red("reduce_max", reduceKernel<Red::max>);
  red("reduce_min", reduceKernel<Red::min>);
  red("reduce_prod", reduceKernel<Red::prod>);
  red("reduce_l2_norm", reduceKernel<Red::l2>);
  red("reduce_l1_norm", reduceKernel<Red::l1>);
  red("reduce_sum_square", reduceKernel<Red::sumsq>);
  red("reduce_log_sum_exp", reduceKernel<Red::logsumexp>);
  ops.push_back(
      {"reduce_argmax", {"x"}, {"axis", "keep_dims", "output_dtype"}, 1, 1, argKernel<true>});
  ops.push_back(
      {"reduce_argmin", {"x"}, {"axis", "keep_dims", "output_dtype"}, 1, 1, argKernel<false>});
  ops.push_back({"softmax", {"x"}, {"axis"}, 1, 1, softmaxKernel<false>});
  ops.push_back({"log_softmax", {"x"}, {"axis"}, 1, 1, softmaxKernel<true>});
  ops.push_back({"layer_norm", {"x"}, {"axes", "gamma", "beta", "epsilon"}, 1, 1, layerNormKernel});
  ops.push_back({"batch_norm",
                 {"x", "mean", "variance"},
                 {"gamma", "beta", "epsilon"},
                 1,
                 1,
                 batchNormKernel});
  ops.push_back({"instance_norm", {"x"}, {"gamma", "beta", "epsilon"}, 1, 1, instanceNormKernel});
}

}  // namespace coreml::mil
