// Activations with parameters, normalizations and attention.
#include <algorithm>
#include <cmath>
#include <limits>

#include "mil/OpsCommon.h"
#include "mil/TeamProduct.h"

namespace coreml::mil {

namespace {

// Narrows the parameter to float, so the formulas built on it take it in single precision.
// localResponseNormKernel calls ctx.getFloat directly instead and holds its parameters as double.
float scalarParam(const OpContext& ctx, const char* name, double fallback) {
  return static_cast<float>(ctx.getFloat(name, fallback));
}

// A per-channel parameter of `channels` values; a single value serves every channel.
std::vector<float> channelParam(const OpContext& ctx, const char* name, std::int64_t channels) {
  // The parameter is read as floats whatever its stored type. Only the element count is checked,
  // not the shape, and the result is expanded to exactly one value per channel so callers can
  // index it by channel without repeating the single-value case.
  Tensor t = ctx.in(name).asFloats();
  std::int64_t n = t.count();
  if (n != channels && n != 1) {
    ctx.fail(std::string(name) + " must hold one value per channel (" + std::to_string(channels) +
             "), not " + std::to_string(n));
  }
  std::vector<float> v(static_cast<std::size_t>(channels));
  for (std::int64_t c = 0; c < channels; ++c) v[c] = t.f()[n == 1 ? 0 : c];
  return v;
}

// Selects the formula compiled into scalarActivationKernel. The value is a template argument, so
// adding an activation takes a new enumerator, a branch in the kernel's loop and an entry in
// registerNNOps.
enum class Act { clampedRelu, linear, scaledTanh, atanh };

// One elementwise loop shared by the activations that take at most two scalar parameters. Each
// output element depends only on the input element at the same index, so the parallel ranges can
// run in any order without sharing writes.
template <Act A>
void scalarActivationKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  const float alpha = scalarParam(ctx, "alpha", 1.0);
  // The fallbacks make an omitted parameter neutral: linear adds 0, while scaledTanh multiplies by
  // 1. The atanh formula uses neither value.
  const float beta = scalarParam(ctx, "beta", A == Act::linear ? 0.0 : 1.0);
  Tensor r = Tensor::make(DType::fp32, x.shape);
  const float* s = x.f();
  float* d = r.f();
  parallelFor(r.count(), 1 << 15, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t k = b; k < e; ++k) {
      float v = s[k];
      // The upper bound applies after the negative slope. With alpha 0.5 and beta 6, an input of 8
      // gives 6 and an input of -2 gives -1.
      if constexpr (A == Act::clampedRelu) d[k] = std::min(v >= 0 ? v : alpha * v, beta);
      if constexpr (A == Act::linear) d[k] = alpha * v + beta;
      if constexpr (A == Act::scaledTanh) d[k] = alpha * std::tanh(beta * v);
      if constexpr (A == Act::atanh) d[k] = std::atanh(v);
    }
  });
  ctx.setOutput(0, std::move(r));
}

// Views a tensor as outer × channels × inner, so that per-channel kernels need three loops
// whatever the rank. The run for entry o and channel c starts at (o * channels + c) * inner.
struct ChannelLayout {
  std::int64_t outer = 1, channels = 1, inner = 1;
};

// Axis 0 becomes outer, axis 1 channels, and the remaining axes are multiplied into inner. Shape
// {2, 3, 4, 5} gives 2, 3 and 20, and a rank 2 tensor keeps inner at 1. minRank must be at least
// 2, because shape[1] is read without another check.
ChannelLayout channelLayout(const OpContext& ctx, const Tensor& x, int minRank) {
  if (x.rank() < minRank) ctx.fail("x must have rank " + std::to_string(minRank) + " or more");
  ChannelLayout l;
  l.outer = x.shape[0];
  l.channels = x.shape[1];
  for (int k = 2; k < x.rank(); ++k) l.inner *= x.shape[k];
  return l;
}

// Positive values pass unchanged and the others are scaled by their channel's alpha. Since
// channelParam has already expanded a single alpha, the lookup by c holds in both cases.
void preluKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  ChannelLayout l = channelLayout(ctx, x, 2);
  auto alpha = channelParam(ctx, "alpha", l.channels);
  Tensor r = Tensor::make(DType::fp32, x.shape);
  for (std::int64_t o = 0; o < l.outer; ++o) {
    for (std::int64_t c = 0; c < l.channels; ++c) {
      const float* s = x.f() + (o * l.channels + c) * l.inner;
      float* d = r.f() + (o * l.channels + c) * l.inner;
      const float a = alpha[c];
      for (std::int64_t k = 0; k < l.inner; ++k) d[k] = s[k] > 0 ? s[k] : a * s[k];
    }
  }
  ctx.setOutput(0, std::move(r));
}

// Computes alpha * log(1 + e^(beta * x)) with one alpha and one beta per channel, over the same
// layout as preluKernel.
void softplusParametricKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  ChannelLayout l = channelLayout(ctx, x, 2);
  auto alpha = channelParam(ctx, "alpha", l.channels);
  auto beta = channelParam(ctx, "beta", l.channels);
  Tensor r = Tensor::make(DType::fp32, x.shape);
  for (std::int64_t o = 0; o < l.outer; ++o) {
    for (std::int64_t c = 0; c < l.channels; ++c) {
      const float* s = x.f() + (o * l.channels + c) * l.inner;
      float* d = r.f() + (o * l.channels + c) * l.inner;
      for (std::int64_t k = 0; k < l.inner; ++k) {
        // log(1 + e^t) without overflow for large t.
        float t = beta[c] * s[k];
        // The exponent is never positive, so exp stays within 0 and 1. For t = 100 the result is
        // 100 plus a negligible term, where e^100 would overflow a float; for t = -2 it is
        // log1p(e^-2), about 0.127.
        d[k] = alpha[c] * (std::max(t, 0.0f) + std::log1p(std::exp(-std::fabs(t))));
      }
    }
  }
  ctx.setOutput(0, std::move(r));
}

// Divides each block spanned by the last three axes by its Euclidean norm. Shape {2, 3, 4, 5} is
// handled as 2 independent blocks of 60 values, and a rank 3 tensor is a single block.
void l2NormKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  if (x.rank() < 3) ctx.fail("x must have rank 3 or more");
  const float eps = scalarParam(ctx, "epsilon", 1e-6);
  std::int64_t group = 1;
  for (int k = x.rank() - 3; k < x.rank(); ++k) group *= x.shape[k];
  // A zero-length axis among the last three makes group 0, and the test avoids dividing by it. The
  // loop then runs no times and the empty result is still set.
  const std::int64_t groups = group ? x.count() / group : 0;
  Tensor r = Tensor::make(DType::fp32, x.shape);
  for (std::int64_t g = 0; g < groups; ++g) {
    const float* s = x.f() + g * group;
    float* d = r.f() + g * group;
    double sum = 0;
    for (std::int64_t k = 0; k < group; ++k) sum += static_cast<double>(s[k]) * s[k];
    // Epsilon is added under the root, so an all-zero block with a positive epsilon yields zeros
    // rather than 0/0. The values 3 and 4 have a sum of 25 and come out as about 0.6 and 0.8.
    const float inv = static_cast<float>(1.0 / std::sqrt(sum + eps));
    for (std::int64_t k = 0; k < group; ++k) d[k] = s[k] * inv;
  }
  ctx.setOutput(0, std::move(r));
}

// Each channel is divided by (k + alpha/size · Σ x_j²)^beta over the `size` channels around it:
// (size-1)/2 before, the rest after.
void localResponseNormKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  ChannelLayout l = channelLayout(ctx, x, 3);
  const std::int64_t size = ctx.getInt("size", 0);
  if (size < 1) ctx.fail("size must be positive");
  const double alpha = ctx.getFloat("alpha", 1e-4), beta = ctx.getFloat("beta", 0.75),
               bias = ctx.getFloat("k", 1.0);
  // An even size puts the extra channel after the centre: size 4 gives one before and two after,
  // size 5 gives two on each side.
  const std::int64_t before = (size - 1) / 2, after = size - 1 - before;
  Tensor r = Tensor::make(DType::fp32, x.shape);
  for (std::int64_t o = 0; o < l.outer; ++o) {
    const float* s = x.f() + o * l.channels * l.inner;
    float* d = r.f() + o * l.channels * l.inner;
    for (std::int64_t c = 0; c < l.channels; ++c) {
      // The window is cut at the first and last channel, but alpha is still divided by the full
      // size, so edge channels see a smaller sum and not a rescaled one.
      const std::int64_t lo = std::max<std::int64_t>(0, c - before);
      const std::int64_t hi = std::min(l.channels - 1, c + after);
      for (std::int64_t k = 0; k < l.inner; ++k) {
        double sum = 0;
        for (std::int64_t j = lo; j <= hi; ++j) {
          double v = s[j * l.inner + k];
          sum += v * v;
        }
        // With size 3, alpha 0.3, k 1 and beta 1, neighbouring values 1, 2, 3 give a sum of 14 and
        // a divisor of 1 + 0.1 * 14 = 2.4, so the centre becomes about 0.833. The sum reads the
        // input s, never d, so channels already written do not affect later ones.
        d[c * l.inner + k] =
            static_cast<float>(s[c * l.inner + k] / std::pow(bias + alpha / size * sum, beta));
      }
    }
  }
  ctx.setOutput(0, std::move(r));
}

// Adds the elements along the reduced axes in double and takes the logarithm of each total at the
// end. A total of zero, including one over no elements, gives minus infinity, and a negative total
// gives NaN.
void reduceLogSumKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  const int r = x.rank();
  // Without axes every axis is reduced. An axes input that is present but empty reduces none,
  // which leaves the logarithm of each element.
  std::vector<bool> red(r, !ctx.has("axes"));
  if (ctx.has("axes")) {
    for (auto a : ctx.getInts("axes")) red[normalizeAxis(ctx, a, r)] = true;
  }
  const bool keep = ctx.getBool("keep_dims", false);
  // kept always has the rank of x, with 1 for each reduced axis, and drives the accumulation. out
  // is the result's shape and drops those axes unless keep_dims is set. Both hold the same number
  // of elements, so acc can be copied across by flat index.
  Shape kept(r), out;
  for (int k = 0; k < r; ++k) {
    kept[k] = red[k] ? 1 : x.shape[k];
    if (!red[k] || keep) out.push_back(kept[k]);
  }
  auto keptStrides = stridesOf(kept);
  std::vector<double> acc(static_cast<std::size_t>(shapeCount(kept)), 0.0);
  std::vector<std::int64_t> idx(r, 0);
  const std::int64_t n = x.count();
  for (std::int64_t j = 0; j < n; ++j) {
    std::int64_t o = 0;
    // Maps the current input position to its total by ignoring the reduced axes. For shape {2, 3}
    // reduced over axis 1, the elements of row 0 go to acc[0] and those of row 1 to acc[1].
    for (int k = 0; k < r; ++k) o += red[k] ? 0 : idx[k] * keptStrides[k];
    acc[o] += x.f()[j];
    // Advances idx like an odometer, last axis fastest, which keeps it in step with the flat index
    // j.
    for (int k = r - 1; k >= 0; --k) {
      if (++idx[k] < x.shape[k]) break;
      idx[k] = 0;
    }
  }
  Tensor res = Tensor::make(DType::fp32, out);
  for (std::size_t j = 0; j < acc.size(); ++j) res.f()[j] = static_cast<float>(std::log(acc[j]));
  ctx.setOutput(0, std::move(res));
}

// Offsets of every element of the sub-array spanned by `dims` with `strides`, in row-major
// order of those dimensions.
std::vector<std::int64_t> spanOffsets(const std::vector<std::int64_t>& dims,
                                      const std::vector<std::int64_t>& strides) {
  // Starts from the single offset 0, so empty dims yield one offset and a zero-length dimension
  // yields none. Each pass extends every offset by one more dimension: dims {2, 3} with strides
  // {12, 1} give 0, 1, 2, 12, 13, 14.
  std::vector<std::int64_t> out{0};
  for (std::size_t k = 0; k < dims.size(); ++k) {
    std::vector<std::int64_t> next;
    next.reserve(out.size() * static_cast<std::size_t>(dims[k]));
    for (auto base : out) {
      for (std::int64_t i = 0; i < dims[k]; ++i) next.push_back(base + i * strides[k]);
    }
    out = std::move(next);
  }
  return out;
}

}  // namespace

// Layer normalization over any set of axes, adjacent or not.
void layerNormOverAxes(OpContext& ctx, const Tensor& x, const std::vector<bool>& normalized) {
  // Splits the axes in two sets: inGroup holds the offsets within a group and groupBase the start
  // of each group, and every element is reached by exactly one pair. For shape {2, 3, 4}
  // normalized over axes 0 and 2, inGroup is 0 to 3 and 12 to 15, and groupBase is 0, 4, 8. The
  // flags in normalized must cover every axis of x.
  const auto strides = stridesOf(x.shape);
  std::vector<std::int64_t> normDims, normStrides, keptDims, keptStrides;
  for (int k = 0; k < x.rank(); ++k) {
    (normalized[k] ? normDims : keptDims).push_back(x.shape[k]);
    (normalized[k] ? normStrides : keptStrides).push_back(strides[k]);
  }
  // Number of elements in a group, which gamma and beta must match. Their values are taken in
  // row-major order of the normalized axes, in ascending axis order, matching the order of
  // inGroup.
  const std::int64_t d = shapeCount(normDims);
  Tensor gamma, beta;
  if (const Tensor* g = ctx.opt("gamma")) gamma = g->asFloats();
  if (const Tensor* b = ctx.opt("beta")) beta = b->asFloats();
  if ((gamma.data && gamma.count() != d) || (beta.data && beta.count() != d))
    ctx.fail("gamma and beta must match the normalized shape");
  if (x.count() > tensorElementLimit()) ctx.fail("x is too large");
  const auto inGroup = spanOffsets(normDims, normStrides);
  const auto groupBase = spanOffsets(keptDims, keptStrides);
  const float eps = scalarParam(ctx, "epsilon", 1e-5);
  Tensor res = Tensor::make(DType::fp32, x.shape);
  for (std::int64_t base : groupBase) {
    const float* p = x.f() + base;
    float* q = res.f() + base;
    double mean = 0, var = 0;
    for (auto off : inGroup) mean += p[off];
    // The floor of 1 keeps an empty group from dividing by zero. The variance below is the
    // population one, divided by d and not by d - 1.
    mean /= static_cast<double>(std::max<std::int64_t>(d, 1));
    for (auto off : inGroup) var += (p[off] - mean) * (p[off] - mean);
    var /= static_cast<double>(std::max<std::int64_t>(d, 1));
    const double inv = 1.0 / std::sqrt(var + eps);
    for (std::int64_t k = 0; k < d; ++k) {
      float v = static_cast<float>((p[inGroup[k]] - mean) * inv);
      if (gamma.data) v *= gamma.f()[k];
      if (beta.data) v += beta.f()[k];
      q[inGroup[k]] = v;
    }
  }
  ctx.setOutput(0, std::move(res));
}

namespace {

// softmax(q·kᵀ/√E + mask)·v over the last two dimensions; leading dimensions broadcast.
// A boolean mask keeps the positions where it is true.
void attentionKernel(OpContext& ctx) {
  Tensor q = ctx.in("query").asFloats();
  Tensor k = ctx.in("key").asFloats();
  Tensor v = ctx.in("value").asFloats();
  if (q.rank() < 3 || k.rank() != q.rank() || v.rank() != q.rank())
    ctx.fail("query, key and value must have one rank of 3 or more");
  const int r = q.rank();
  // L is the number of queries and E their embedding size; S is the number of key and value pairs
  // and EV the size of a value, which may differ from E. The output matrices are L × EV.
  const std::int64_t L = q.shape[r - 2], E = q.shape[r - 1];
  const std::int64_t S = k.shape[r - 2], EV = v.shape[r - 1];
  if (k.shape[r - 1] != E) ctx.fail("query and key must have the same embedding size");
  if (v.shape[r - 2] != S) ctx.fail("key and value must have the same sequence length");
  Shape qb(q.shape.begin(), q.shape.end() - 2), kb(k.shape.begin(), k.shape.end() - 2),
      vb(v.shape.begin(), v.shape.end() - 2);
  Shape batch = broadcastShapes(ctx, {&qb, &kb, &vb});
  Tensor mask;
  bool boolMask = false;
  if (const Tensor* m = ctx.opt("attn_mask")) {
    // The type must be noted before asFloats converts the mask, because afterwards a boolean mask
    // looks like one of ones and zeros to be added.
    boolMask = m->dtype == DType::boolean;
    mask = m->asFloats();
    if (mask.rank() == 0 || mask.shape.back() != S)
      ctx.fail("attn_mask must end with the key sequence length");
  }
  Shape scoreShape = batch;
  scoreShape.push_back(L);
  scoreShape.push_back(S);
  if (mask.data) {
    // The mask may be stretched to the scores' shape but may not enlarge it. Scores of {2, 4, 6}
    // accept a mask of {4, 6}, while one of {3, 4, 6} is refused.
    Shape full = broadcastShapes(ctx, {&scoreShape, &mask.shape});
    if (full != scoreShape) ctx.fail("attn_mask does not broadcast to the attention scores");
  }
  Shape outShape = batch;
  outShape.push_back(L);
  outShape.push_back(EV);
  Tensor out = Tensor::make(DType::fp32, outShape);
  const std::int64_t nb = shapeCount(batch);
  // There is no element to fill here. Leaving early also keeps blocks below from being 0 when L is
  // 0, as the tasks divide by it.
  if (nb == 0 || L == 0 || EV == 0) {
    ctx.setOutput(0, std::move(out));
    return;
  }
  // Matrix offsets of each batch entry under broadcasting.
  std::vector<std::int64_t> qo, ko, vo;
  if (batch.empty()) {
    qo = ko = vo = {0};
  } else {
    // Broadcasting repeats offsets instead of copying matrices. With one query matrix and two key
    // matrices, qo is {0, 0} and ko is {0, S * E}. The three lists grow together, so index b
    // refers to the same batch entry in each.
    forEachBroadcastRow(batch, {&qb, &kb, &vb},
                        [&](const std::int64_t* o, const std::int64_t* inc, std::int64_t len) {
                          for (std::int64_t j = 0; j < len; ++j) {
                            qo.push_back((o[0] + j * inc[0]) * L * E);
                            ko.push_back((o[1] + j * inc[1]) * S * E);
                            vo.push_back((o[2] + j * inc[2]) * S * EV);
                          }
                        });
  }
  // The mask expanded to the scores' shape, one [L, S] plane per batch entry.
  std::vector<float> fullMask;
  if (mask.data) {
    if (shapeCount(scoreShape) > tensorElementLimit()) ctx.fail("the mask is too large");
    fullMask.resize(static_cast<std::size_t>(shapeCount(scoreShape)));
    float* dst = fullMask.data();
    forEachBroadcastRow(scoreShape, {&mask.shape},
                        [&](const std::int64_t* o, const std::int64_t* inc, std::int64_t len) {
                          const float* src = mask.f() + o[0];
                          for (std::int64_t j = 0; j < len; ++j) {
                            float m = src[j * inc[0]];
                            // A boolean mask becomes an additive one: 0 leaves a score as it is,
                            // and minus infinity turns into a weight of exactly 0 in the softmax.
                            // Other masks are added as given.
                            dst[j] = boolMask ? (m != 0 ? 0.0f : -INFINITY) : m;
                          }
                          dst += len;
                        });
  }
  if (L * S > tensorElementLimit()) ctx.fail("the attention scores are too large");
  const float scale = 1.0f / std::sqrt(static_cast<float>(std::max<std::int64_t>(E, 1)));
  // Tasks of a few query rows, each on one thread: the products' blocks, and so the values, do
  // not depend on the team.
  const std::int64_t blocks = (L + kAttentionRows - 1) / kAttentionRows;
  // Two products share their fixed sizes across tasks: scoring multiplies query rows by the
  // transposed keys with the scale applied, and weighing multiplies the resulting weights by the
  // values. The row count M is set on a copy in each task, since the last block can be shorter.
  ProductForm scoring;
  scoring.tb = 'T';
  scoring.N = S;
  scoring.K = E;
  scoring.lda = E;
  scoring.ldb = E;
  scoring.ldc = S;
  scoring.alpha = scale;
  ProductForm weighing;
  weighing.N = EV;
  weighing.K = S;
  weighing.lda = S;
  weighing.ldb = EV;
  weighing.ldc = EV;
  parallelFor(nb * blocks, 1, [&](std::int64_t first, std::int64_t last) {
    // Scratch for one block of scores, allocated once per range and reused by its tasks. It is
    // local to the call, so concurrent ranges do not share it.
    std::vector<float> scores(static_cast<std::size_t>(std::min(L, kAttentionRows) * S));
    for (std::int64_t task = first; task < last; ++task) {
      // Tasks number the blocks of batch entry 0 first, then those of entry 1, and so on. With
      // three blocks per entry, task 7 is block 1 of entry 2.
      const std::int64_t b = task / blocks, row0 = task % blocks * kAttentionRows;
      const std::int64_t rows = std::min(kAttentionRows, L - row0);
      if (E > 0 && S > 0) {
        ProductForm f = scoring;
        f.M = rows;
        threadProduct(f, {q.f() + qo[b] + row0 * E, k.f() + ko[b], scores.data()});
      } else {
        // With an embedding size of 0 each dot product is an empty sum, so the scores are 0 and
        // the softmax spreads the weight evenly over the keys that the mask leaves.
        std::fill(scores.begin(), scores.end(), 0.0f);
      }
      if (!fullMask.empty()) {
        const float* m = fullMask.data() + (b * L + row0) * S;
        for (std::int64_t j = 0; j < rows * S; ++j) scores[j] += m[j];
      }
      // Softmax per query row. Subtracting the maximum makes the largest exponent 0, so scores of
      // 1000 and 999 become 1 and about 0.368 before scaling instead of overflowing. A row whose
      // scores are all minus infinity gives NaN, because the subtraction is then infinity minus
      // infinity.
      for (std::int64_t row = 0; row < rows; ++row) {
        float* s = scores.data() + row * S;
        float mx = -INFINITY;
        for (std::int64_t j = 0; j < S; ++j) mx = std::max(mx, s[j]);
        double sum = 0;
        for (std::int64_t j = 0; j < S; ++j) {
          s[j] = std::exp(s[j] - mx);
          sum += s[j];
        }
        const float inv = static_cast<float>(1.0 / sum);
        for (std::int64_t j = 0; j < S; ++j) s[j] *= inv;
      }
      // Each task writes only its own rows of out, so the tasks need no locking.
      float* o = out.f() + (b * L + row0) * EV;
      if (S > 0) {
        ProductForm f = weighing;
        f.M = rows;
        threadProduct(f, {scores.data(), v.f() + vo[b], o});
      } else {
        // With no keys there is nothing to average, so the output rows are NaN, in line with a row
        // whose keys are all masked.
        std::fill(o, o + rows * EV, std::numeric_limits<float>::quiet_NaN());
      }
    }
  });
  ctx.setOutput(0, std::move(out));
}

}  // namespace

// Appends this group of operators to ops, tying each name to its input names and kernel. Each
// input in the second list can be left out: its kernel supplies a fallback or tests for its
// presence. A kernel that reads a new input needs it listed here too.
void registerNNOps(std::vector<OpSpec>& ops) {
  ops.push_back(
      {"clamped_relu", {"x", "alpha", "beta"}, {}, 1, 1, scalarActivationKernel<Act::clampedRelu>});
  ops.push_back(
      {"linear_activation", {"x", "alpha"}, {"beta"}, 1, 1, scalarActivationKernel<Act::linear>});
  ops.push_back(
      {"scaled_tanh", {"x"}, {"alpha", "beta"}, 1, 1, scalarActivationKernel<Act::scaledTanh>});
  ops.push_back({"atanh", {"x"}, {}, 1, 1, scalarActivationKernel<Act::atanh>});
  ops.push_back({"prelu", {"x", "alpha"}, {}, 1, 1, preluKernel});
  ops.push_back(
      {"softplus_parametric", {"x", "alpha", "beta"}, {}, 1, 1, softplusParametricKernel});
  ops.push_back({"l2_norm", {"x"}, {"epsilon"}, 1, 1, l2NormKernel});
  ops.push_back({"local_response_norm",
                 {"x", "size"},
                 {"alpha", "beta", "k"},
                 1,
                 1,
                 localResponseNormKernel});
  ops.push_back({"reduce_log_sum", {"x"}, {"axes", "keep_dims"}, 1, 1, reduceLogSumKernel});
  ops.push_back({"scaled_dot_product_attention",
                 {"query", "key", "value"},
                 {"attn_mask"},
                 1,
                 1,
                 attentionKernel});
}

}  // namespace coreml::mil
