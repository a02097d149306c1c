// Random tensors (speech synthesis draws its noise inside the model). A seed of -1 (the
// default) draws new values at every prediction; any other seed repeats the same values at
// every prediction. These operations are never folded at load, so a constant shape still
// draws afresh.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "mil/OpsCommon.h"

namespace coreml::mil {

std::atomic<std::uint64_t>& unseededDrawStart() {
  static std::atomic<std::uint64_t> next{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  return next;
}

namespace {

// A generator per call: seeded from `seed`, or for -1 from one process-wide random start
// advanced atomically, so that concurrent predictions never share generator state.
std::mt19937_64 generatorFor(const OpContext& ctx) {
  const std::int64_t seed = ctx.getInt("seed", -1);
  if (seed != -1) return std::mt19937_64(static_cast<std::uint64_t>(seed));
  return std::mt19937_64(unseededDrawStart().fetch_add(0x9E3779B97F4A7C15ull));
}

Tensor floatsOfShape(const OpContext& ctx) {
  auto shape = ctx.getInts("shape");
  for (auto d : shape) {
    if (d < 0) ctx.fail("negative dimension in shape");
  }
  return Tensor::make(DType::fp32, shape);
}

template <typename Distribution>
void fill(Tensor& t, std::mt19937_64& gen, Distribution dist) {
  const std::int64_t n = t.count();
  for (std::int64_t k = 0; k < n; ++k) t.f()[k] = static_cast<float>(dist(gen));
}

void randomNormalKernel(OpContext& ctx) {
  const double mean = ctx.getFloat("mean", 0.0), stddev = ctx.getFloat("stddev", 1.0);
  if (!(stddev >= 0) || !std::isfinite(mean) || !std::isfinite(stddev))
    ctx.fail("mean must be finite and stddev finite and not negative");
  Tensor out = floatsOfShape(ctx);
  auto gen = generatorFor(ctx);
  if (stddev == 0) {
    fill(out, gen, [mean](std::mt19937_64&) { return mean; });
  } else {
    fill(out, gen, std::normal_distribution<double>(mean, stddev));
  }
  ctx.setOutput(0, std::move(out));
}

// Values in [low, high); low itself when high == low.
void randomUniformKernel(OpContext& ctx) {
  const double low = ctx.getFloat("low", 0.0), high = ctx.getFloat("high", 1.0);
  if (!std::isfinite(low) || !std::isfinite(high) || high < low)
    ctx.fail("low and high must be finite with low <= high");
  Tensor out = floatsOfShape(ctx);
  auto gen = generatorFor(ctx);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  fill(out, gen, [&](std::mt19937_64& g) {
    const float v = static_cast<float>(low + (high - low) * unit(g));
    // Rounding to float can reach `high`; the interval stays half-open.
    return high > low && v >= static_cast<float>(high) ? std::nextafter(v, -INFINITY) : v;
  });
  ctx.setOutput(0, std::move(out));
}

void randomBernoulliKernel(OpContext& ctx) {
  const double prob = ctx.getFloat("prob", 0.5);
  if (!(prob >= 0 && prob <= 1)) ctx.fail("prob must be between 0 and 1");
  Tensor out = floatsOfShape(ctx);
  auto gen = generatorFor(ctx);
  fill(out, gen, std::bernoulli_distribution(prob));
  ctx.setOutput(0, std::move(out));
}

// Draws `size` class indices (with replacement) per distribution of the last axis, given as
// logits or as probabilities.
void randomCategoricalKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  if (x.rank() == 0) ctx.fail("x needs a class axis");
  const std::string mode = ctx.getString("mode", "logits");
  if (mode != "logits" && mode != "probs") ctx.fail("unknown mode \"" + mode + "\"");
  const std::int64_t size = ctx.getInt("size", 1);
  if (size < 1) ctx.fail("size must be positive");
  const std::int64_t classes = x.shape.back();
  if (classes < 1) ctx.fail("x has no classes");
  Shape outShape = x.shape;
  outShape.back() = size;
  Tensor out = Tensor::make(DType::fp32, outShape);
  const std::int64_t rows = x.count() / classes;
  auto gen = generatorFor(ctx);
  std::vector<double> weights(static_cast<std::size_t>(classes));
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = x.f() + r * classes;
    double top = -INFINITY;
    for (std::int64_t c = 0; c < classes; ++c) top = std::max(top, static_cast<double>(row[c]));
    double total = 0;
    for (std::int64_t c = 0; c < classes; ++c) {
      const double w = mode == "probs" ? row[c] : std::exp(row[c] - top);
      if (!(w >= 0) || !std::isfinite(w)) ctx.fail("probabilities must be finite and not negative");
      weights[c] = w;
      total += w;
    }
    if (!(total > 0) || !std::isfinite(total)) ctx.fail("a distribution has no weight");
    std::discrete_distribution<std::int64_t> pick(weights.begin(), weights.end());
    for (std::int64_t s = 0; s < size; ++s) out.f()[r * size + s] = static_cast<float>(pick(gen));
  }
  ctx.setOutput(0, std::move(out));
}

}  // namespace

void registerRandomOps(std::vector<OpSpec>& ops) {
  ops.push_back(
      {"random_normal", {"shape"}, {"mean", "stddev", "seed"}, 1, 1, randomNormalKernel, false});
  ops.push_back(
      {"random_uniform", {"shape"}, {"low", "high", "seed"}, 1, 1, randomUniformKernel, false});
  ops.push_back(
      {"random_bernoulli", {"shape"}, {"prob", "seed"}, 1, 1, randomBernoulliKernel, false});
  ops.push_back({"random_categorical",
                 {"x"},
                 {"mode", "size", "seed"},
                 1,
                 1,
                 randomCategoricalKernel,
                 false});
}

}  // namespace coreml::mil
