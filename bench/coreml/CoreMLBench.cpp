// Model blocks run through the Core ML runtime, each against bare OpenBLAS sgemm calls of the
// same matrix shapes measured in the same run. Counters: the block's GFLOP/s (counting the
// products' FLOPs only), the best block and best bare-sgemm GFLOP/s over interleaved runs, and
// "ratio" = block GFLOP/s / sgemm GFLOP/s from those best runs.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>

#include "coreml/CpuThreads.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "mlmodel/MilWriter.h"

namespace fs = std::filesystem;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Var;

namespace {

// Sequence length of three of the blocks; the subsampling block sets its own.
constexpr std::int64_t kFrames = 250;

// A fixed seed per buffer repeats the same values on every call, so repeated runs work on equal
// data.
std::vector<float> randomValues(std::size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// One product: an m × k matrix times a k × n matrix. With `transB` the second one is stored as n ×
// k, the layout of a linear layer's weight (outputs × inputs).
struct Gemm {
  int m, n, k;
  bool transB;
};

// The bare products, each on its own buffers; returns a callable that runs them once.
std::function<void()> sgemmRunner(const std::vector<Gemm>& gemms) {
  // Held by shared pointers so that the returned callable owns the buffers after this function
  // ends, and copies of it share them instead of duplicating large matrices.
  auto a = std::make_shared<std::vector<std::vector<float>>>();
  auto b = std::make_shared<std::vector<std::vector<float>>>();
  auto c = std::make_shared<std::vector<std::vector<float>>>();
  for (const auto& g : gemms) {
    a->push_back(randomValues(static_cast<std::size_t>(g.m) * g.k, 1, 1));
    b->push_back(randomValues(static_cast<std::size_t>(g.k) * g.n, 2, 1));
    c->emplace_back(static_cast<std::size_t>(g.m) * g.n);
  }
  return [gemms, a, b, c] {
    for (std::size_t i = 0; i < gemms.size(); ++i) {
      const auto& g = gemms[i];
      // In row-major order a leading dimension is the stored row length: k for a transposed second
      // matrix, otherwise n. The feed-forward block's first product stores 4096 rows of 1024, so
      // it passes 1024. The zero beta overwrites the result, so repeated runs don't accumulate.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, g.transB ? CblasTrans : CblasNoTrans, g.m, g.n, g.k,
                  1.0f, (*a)[i].data(), g.k, (*b)[i].data(), g.transB ? g.k : g.n, 0.0f,
                  (*c)[i].data(), g.n);
    }
  };
}

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double flopsOf(const std::vector<Gemm>& gemms) {
  double f = 0;
  // Counts a multiplication and an addition per inner step. Starting with 2.0 keeps the arithmetic
  // in double: the two feed-forward products sum to 4 194 304 000, too large for a 32-bit int.
  for (const auto& g : gemms) f += 2.0 * g.m * g.n * g.k;
  return f;
}

// Writes the block that `build` describes to a temporary folder, loads it and times its
// predictions against the products in `gemms`. That list must match the block's matrix shapes by
// hand, since each GFLOP/s figure is derived from it. The benchmark library may call this several
// times while it settles the iteration count, and each call rebuilds everything.
void runBlock(benchmark::State& state, const std::function<void(MilWriter&)>& build,
              const std::vector<std::int64_t>& inputShape, const std::vector<Gemm>& gemms) {
  coreml::setCpuThreadCount(static_cast<int>(state.range(0)));
  // The process id keeps simultaneous runs apart. Benchmarks within one process reuse the path one
  // after another, which is why the folder is removed at the end.
  fs::path dir = fs::temp_directory_path() / ("coreml-bench-" + std::to_string(::getpid()));
  MilWriter w;
  build(w);
  w.write(dir / "Block.mlmodelc");
  auto model = coreml::MLModel::load(dir / "Block.mlmodelc");
  auto input = coreml::MLMultiArray::make(inputShape, coreml::MLMultiArrayDataType::float32);
  auto values = randomValues(static_cast<std::size_t>(input->count()), 3, 1);
  input->copyFromFloats(values.data());
  // The name must equal the one each builder passes to `w.input`.
  coreml::MLDictionaryFeatureProvider provider({{"x", input}});
  // An unmeasured first prediction keeps one-off costs out of the timings.
  model->prediction(provider);
  // Block and bare products interleaved, best of each: robust against a busy machine.
  auto sgemm = sgemmRunner(gemms);
  auto block = [&] { benchmark::DoNotOptimize(model->prediction(provider)); };
  // Larger than any real duration, so the first round replaces both.
  double bestBlock = 1e30, bestSgemm = 1e30;
  for (int r = 0; r < 12; ++r) {
    bestSgemm = std::min(bestSgemm, seconds(sgemm));
    bestBlock = std::min(bestBlock, seconds(block));
  }
  // Only this loop is timed by the benchmark library; the twelve rounds above run before its clock
  // starts.
  for (auto _ : state) {
    auto r = model->prediction(provider);
    benchmark::DoNotOptimize(r);
  }
  const double flops = flopsOf(gemms);
  // The library divides a rate counter by the elapsed time, so this is the total work of all
  // iterations and gives an average, unlike the best-run counters below.
  state.counters["block_GFLOPS"] = benchmark::Counter(
      flops * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["best_block_GFLOPS"] = flops * 1e-9 / bestBlock;
  state.counters["best_sgemm_GFLOPS"] = flops * 1e-9 / bestSgemm;
  // The FLOPs cancel out, leaving a quotient of times: 40 ms bare against 50 ms for the block
  // gives 0.8.
  state.counters["ratio"] = bestSgemm / bestBlock;
  fs::remove_all(dir);
}

// x [250, 1024] → linear 4096 → gelu → linear 1024 → + x → layer_norm.
void BM_FeedForward(benchmark::State& state) {
  runBlock(state,
           [](MilWriter& w) {
             auto x = w.input("x", DataType::float32, {kFrames, 1024});
             // Weights are outputs × inputs, so this layer widens 1024 to 4096 and the next one
             // narrows it back, as the addition to `x` requires.
             auto w1 = w.constant(randomValues(4096 * 1024, 4, 0.03f), {4096, 1024});
             auto b1 = w.constant(randomValues(4096, 5, 0.1f), {4096});
             auto w2 = w.constant(randomValues(1024 * 4096, 6, 0.03f), {1024, 4096});
             auto b2 = w.constant(randomValues(1024, 7, 0.1f), {1024});
             auto h = w.op("linear", {{"x", x}, {"weight", w1}, {"bias", b1}});
             h = w.op("gelu", {{"x", h}, {"mode", MilWriter::s("TANH_APPROXIMATION")}});
             h = w.op("linear", {{"x", h}, {"weight", w2}, {"bias", b2}});
             h = w.op("add", {{"x", h}, {"y", x}});
             // GELU, the addition and this normalisation take time but add no FLOPs to the count,
             // so they lower the ratio.
             w.output("y", w.op("layer_norm", {{"x", h},
                                               {"axes", MilWriter::ints({-1})},
                                               {"epsilon", MilWriter::f(1e-5)}}));
           },
           {kFrames, 1024}, {{kFrames, 4096, 1024, true}, {kFrames, 1024, 4096, true}});
}

// 16-head self-attention, model width 1024 (head size 64), over 250 frames.
void BM_SelfAttention(benchmark::State& state) {
  // H × Dh must equal D for the reshapes below: 16 × 64 = 1024.
  const std::int64_t D = 1024, H = 16, Dh = 64;
  runBlock(
      state,
      [&](MilWriter& w) {
        auto x = w.input("x", DataType::float32, {1, kFrames, D});
        auto proj = [&](unsigned seed) {
          auto wt = w.constant(randomValues(D * D, seed, 0.03f), {D, D});
          auto b = w.constant(randomValues(D, seed + 100, 0.1f), {D});
          return w.op("linear", {{"x", x}, {"weight", wt}, {"bias", b}});
        };
        // Turns [1, 250, 1024] into [1, 16, 250, 64], so that the matrix products run per head.
        auto heads = [&](Var v) {
          auto r = w.op("reshape", {{"x", v}, {"shape", MilWriter::ints({1, kFrames, H, Dh})}});
          return w.op("transpose", {{"x", r}, {"perm", MilWriter::ints({0, 2, 1, 3})}});
        };
        // 0.125 is 1/√64, the usual attention scaling for this head size, applied to the queries
        // instead of the scores. It has to change along with Dh.
        auto q = heads(w.op("mul", {{"x", proj(10)}, {"y", w.constant({0.125f}, {})}}));
        auto k = heads(proj(11));
        auto v = heads(proj(12));
        // Gives a 250 × 250 score matrix per head; the softmax over the last axis then makes each
        // row sum to 1.
        auto s = w.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", MilWriter::b(true)}});
        auto p = w.op("softmax", {{"x", s}, {"axis", MilWriter::i(-1)}});
        auto c = w.op("matmul", {{"x", p}, {"y", v}});
        // Undoes the split: back to [1, 250, 16, 64], then the heads are joined into a width of
        // 1024.
        c = w.op("transpose", {{"x", c}, {"perm", MilWriter::ints({0, 2, 1, 3})}});
        c = w.op("reshape", {{"x", c}, {"shape", MilWriter::ints({1, kFrames, D})}});
        auto wo = w.constant(randomValues(D * D, 13, 0.03f), {D, D});
        auto o = w.op("linear", {{"x", c}, {"weight", wo}});
        w.output("y", w.op("add", {{"x", o}, {"y", x}}));
      },
      {1, kFrames, D},
      [&] {
        // Four 1024 × 1024 projections: query, key, value and output. Each head then adds its
        // scores (250 × 250 over 64) and its weighted values (250 × 64 over 250).
        std::vector<Gemm> g(
            4, Gemm{static_cast<int>(kFrames), static_cast<int>(D), static_cast<int>(D), true});
        for (int h = 0; h < H; ++h) {
          g.push_back(
              {static_cast<int>(kFrames), static_cast<int>(kFrames), static_cast<int>(Dh), true});
          g.push_back(
              {static_cast<int>(kFrames), static_cast<int>(Dh), static_cast<int>(kFrames), false});
        }
        return g;
      }());
}

// Three 1-D convolutions (256 channels, kernel 3, same padding) with ReLU, over 250 frames.
void BM_ConvStack(benchmark::State& state) {
  const std::int64_t C = 256, K = 3;
  // A convolution counts as one product: 256 × 768 weights (256 channels × kernel 3) times a 768 ×
  // 250 matrix holding each frame's neighbourhood. Same padding keeps 250 frames, so all three
  // layers have equal shapes.
  runBlock(
      state,
      [&](MilWriter& w) {
        Var h = w.input("x", DataType::float32, {1, C, kFrames});
        for (unsigned l = 0; l < 3; ++l) {
          auto wt = w.constant(randomValues(C * C * K, 20 + l, 0.05f), {C, C, K});
          auto b = w.constant(randomValues(C, 30 + l, 0.1f), {C});
          h = w.op("conv",
                   {{"x", h}, {"weight", wt}, {"bias", b}, {"pad_type", MilWriter::s("same")}});
          if (l < 2) h = w.op("relu", {{"x", h}});
        }
        w.output("y", h);
      },
      {1, C, kFrames},
      std::vector<Gemm>(
          3, Gemm{static_cast<int>(C), static_cast<int>(kFrames), static_cast<int>(C * K), false}));
}

// The encoder's 8× subsampling of 1000 frames of 128 mel bands: a 3×3 stride-2 convolution of
// the one input plane to 256 channels, then twice a depthwise 3×3 stride-2 and a pointwise
// convolution, ReLU after each stage.
void BM_Subsampling(benchmark::State& state) {
  const std::int64_t C = 256, T = 1000, F = 128;
  runBlock(state,
           [&](MilWriter& w) {
             Var h = w.input("x", DataType::float32, {1, 1, T, F});
             unsigned seed = 40;
             // Setting `groups` to C gives [256, 1, 3, 3] weights, one filter per channel; 1 gives
             // an ordinary convolution. Each call takes two fresh seeds.
             auto conv = [&](Var x, std::int64_t in, std::int64_t groups, std::int64_t k,
                             std::int64_t stride) {
               auto wt = w.constant(
                   randomValues(static_cast<std::size_t>(C * in / groups * k * k), seed++, 0.2f),
                   {C, in / groups, k, k});
               auto b = w.constant(randomValues(C, seed++, 0.1f), {C});
               // With kernel 3 and stride 2 this halves each side: 1000 × 128 becomes 500 × 64,
               // then 250 × 32, then 125 × 16. Kernel 1 gets no padding.
               const std::int64_t pad = k / 2;
               return w.op("conv", {{"x", x},
                                    {"weight", wt},
                                    {"bias", b},
                                    {"strides", MilWriter::ints({stride, stride})},
                                    {"pad_type", MilWriter::s("custom")},
                                    {"pad", MilWriter::ints({pad, pad, pad, pad})},
                                    {"groups", MilWriter::i(groups)}});
             };
             h = w.op("relu", {{"x", conv(h, 1, 1, 3, 2)}});
             for (int stage = 0; stage < 2; ++stage) {
               h = conv(h, C, C, 3, 2);
               h = w.op("relu", {{"x", conv(h, C, 1, 1, 1)}});
             }
             // The products listed below cover the first convolution (9 inputs per 3×3 patch) and
             // the two pointwise ones, at 32 000, 8000 and 2000 output positions. The depthwise
             // stages are left out, so their time counts against the block without FLOPs.
             w.output("y", h);
           },
           {1, 1, T, F},
           {Gemm{static_cast<int>(C), static_cast<int>(T * F / 4), 9, false},
            Gemm{static_cast<int>(C), static_cast<int>(T * F / 16), static_cast<int>(C), false},
            Gemm{static_cast<int>(C), static_cast<int>(T * F / 64), static_cast<int>(C), false}});
}

}  // namespace

// The argument is the CPU thread count handed to `runBlock`. Wall time is used because the main
// thread's CPU time would miss work done on other threads.
BENCHMARK(BM_FeedForward)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SelfAttention)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvStack)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Subsampling)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
