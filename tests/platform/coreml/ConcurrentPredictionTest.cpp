// Predictions running at the same time on one loaded model must each compute what a lone
// prediction computes: whatever one prediction writes is its own, and what the load prepared
// (primitives, packed weights, planned memory) is only read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ModelTestSupport.h"
#include "RandomProgram.h"
#include "coreml/CpuThreads.h"
#include "coreml/Float16.h"
#include "mlmodel/ConcurrentPredictions.h"

namespace coreml_test {
namespace {

TEST(ConcurrentPredictionTest, RandomProgramsGiveEveryConcurrentPredictionItsLoneResult) {
  // The lone results are the reference here; the rewrites' agreement with the plain program is
  // the differential test's.
  RewritesUnchecked unchecked;
  TempDir dir;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    const RandomProgram program = randomProgram(seed);
    const fs::path folder = dir.path() / ("random" + std::to_string(seed) + ".mlmodelc");
    program.writer.write(folder);
    std::shared_ptr<coreml::MLModel> model;
    {
      coreml::mil::RewritesSetting rewrites(true);
      model = coreml::MLModel::load(folder);
    }
    std::vector<mlmodel::FeatureArrays> inputs;
    for (std::uint32_t k = 0; k < 4; ++k)
      inputs.push_back(mlmodel::randomInputs(*model, seed * 4 + k));
    // Programs this small are over in moments: enough rounds that their steps overlap.
    const std::string found = mlmodel::concurrentDisagreement(*model, inputs, {.rounds = 8});
    EXPECT_TRUE(found.empty()) << "seed " << seed << ": " << found << "\n" << program.text();
  }
}

// A block shaped like a speech encoder's layer, large enough that its products, its attention
// and its layer norm run on a team: the random programs are too small for that, and a race in
// a fused kernel's team code (a shared scratch panel, a packed weight expanded in place) shows
// only there.
namespace encoder_block {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;
using Dims = std::vector<std::int64_t>;

constexpr std::int64_t kWidth = 1024, kHeads = 8, kKernel = 9;
// Two lengths whose attention (2·T²·width multiply-adds) is already team-sized.
constexpr std::int64_t kShortFrames = 24, kLongFrames = 40;

std::int64_t countOf(const Dims& d) {
  std::int64_t n = 1;
  for (auto v : d) n *= v;
  return n;
}

float half(float v) { return coreml::halfToFloat(coreml::floatToHalf(v)); }

// Deterministic values in [-scale, scale], varied along every dimension.
std::vector<float> blockValues(std::int64_t n, float scale, float phase) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    v[static_cast<std::size_t>(k)] =
        half(scale * std::sin(0.61f * static_cast<float>(k % 9973) + phase) *
             std::cos(0.0007f * static_cast<float>(k) + phase));
  }
  return v;
}

std::vector<std::int32_t> blockCodes(std::int64_t n, int lo, int hi, int salt) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    v[static_cast<std::size_t>(k)] =
        lo + static_cast<int>((k * 7919 + salt * 104729 + k / 31) % (hi - lo + 1));
  }
  return v;
}

// 4-bit indices into an fp16 palette per 16 rows (output channels).
Var paletteWeight(MilWriter& w, const Dims& dims, int salt) {
  Dims lutDims(dims.size(), 1);
  lutDims[0] = dims[0] / 16;
  lutDims.push_back(16);
  lutDims.push_back(1);
  const float scale = 1.0f / std::sqrt(static_cast<float>(countOf(dims) / dims[0]));
  return w.op(
      "constexpr_lut_to_dense",
      {{"indices", w.constantInts(blockCodes(countOf(dims), 0, 15, salt), dims, DataType::uint4)},
       {"lut", w.constant(blockValues(countOf(lutDims), scale, salt), lutDims, DataType::float16)}},
      Out{DataType::float16, dims});
}

// int4 values with an fp16 scale per 32 along the input channels.
Var blockwiseWeight(MilWriter& w, const Dims& dims, int salt) {
  Dims scaleDims = dims;
  scaleDims[1] /= 32;
  const float scale = 0.25f / std::sqrt(static_cast<float>(countOf(dims) / dims[0]));
  std::vector<float> scales = blockValues(countOf(scaleDims), scale, salt);
  for (auto& s : scales) s = half(std::fabs(s) + 1e-3f);
  return w.op(
      "constexpr_blockwise_shift_scale",
      {{"data", w.constantInts(blockCodes(countOf(dims), -8, 7, salt), dims, DataType::int4)},
       {"scale", w.constant(scales, scaleDims, DataType::float16)}},
      Out{DataType::float16, dims});
}

Var halfWeight(MilWriter& w, const Dims& dims, int salt) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(countOf(dims) / dims[0]));
  return w.constant(blockValues(countOf(dims), scale, salt), dims, DataType::float16);
}

Var bias(MilWriter& w, std::int64_t n, int salt) {
  return w.constant(blockValues(n, 0.05f, salt), {n});
}

Var linear(MilWriter& w, Var x, Var weight, int salt) {
  return w.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias(w, kWidth, salt)}});
}

Var conv(MilWriter& w, Var x, Var weight, std::int64_t out, std::int64_t groups, std::int64_t pad,
         int salt) {
  return w.op("conv", {{"x", x},
                       {"weight", weight},
                       {"bias", bias(w, out, salt)},
                       {"strides", MilWriter::ints({1})},
                       {"pad_type", MilWriter::s("custom")},
                       {"pad", MilWriter::ints({pad, pad})},
                       {"groups", MilWriter::i(groups)}});
}

// x [1, T, 1024] (T from 1 to 64): a layer norm, self-attention over 8 heads with palettized,
// int4-blockwise and fp16 projections, then a convolution module (a pointwise convolution to a
// gated linear unit, a depthwise convolution, SiLU and a pointwise convolution), each with its
// residual. Every product's weight is 1024 wide.
void write(const fs::path& folder) {
  MilWriter w;
  const Var x = w.input("x", DataType::float32, {1, kShortFrames, kWidth},
                        mlmodel::Flexible::range({{1, 1}, {1, 64}, {kWidth, kWidth}}));
  const Var normed = w.op("layer_norm", {{"x", x},
                                         {"axes", MilWriter::ints({-1})},
                                         {"gamma", bias(w, kWidth, 1)},
                                         {"beta", bias(w, kWidth, 2)},
                                         {"epsilon", MilWriter::f(1e-5)}});
  const std::int64_t perHead = kWidth / kHeads;
  auto heads = [&](Var v) {
    Var r = w.op("reshape", {{"x", v}, {"shape", MilWriter::ints({1, -1, kHeads, perHead})}});
    return w.op("transpose", {{"x", r}, {"perm", MilWriter::ints({0, 2, 1, 3})}});
  };
  const Var q = heads(linear(w, normed, paletteWeight(w, {kWidth, kWidth}, 3), 4));
  const Var k = heads(linear(w, normed, blockwiseWeight(w, {kWidth, kWidth}, 5), 6));
  const Var v = heads(linear(w, normed, halfWeight(w, {kWidth, kWidth}, 7), 8));
  Var scores = w.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", MilWriter::b(true)}});
  scores = w.op("mul", {{"x", scores}, {"y", MilWriter::f(1.0 / std::sqrt(double(perHead)))}});
  const Var p = w.op("softmax", {{"x", scores}, {"axis", MilWriter::i(-1)}});
  Var context = w.op("matmul", {{"x", p}, {"y", v}});
  context = w.op("transpose", {{"x", context}, {"perm", MilWriter::ints({0, 2, 1, 3})}});
  context = w.op("reshape", {{"x", context}, {"shape", MilWriter::ints({1, -1, kWidth})}});
  const Var attended = w.op("add", {{"x", x}, {"y", context}});

  Var h = w.op("transpose", {{"x", attended}, {"perm", MilWriter::ints({0, 2, 1})}});
  h = conv(w, h, blockwiseWeight(w, {2 * kWidth, kWidth, 1}, 9), 2 * kWidth, 1, 0, 10);
  const auto gated =
      w.ops("split", {{"x", h}, {"axis", MilWriter::i(1)}, {"num_splits", MilWriter::i(2)}}, 2);
  h = w.op("mul", {{"x", gated[0]}, {"y", w.op("sigmoid", {{"x", gated[1]}})}});
  h = conv(w, h, halfWeight(w, {kWidth, 1, kKernel}, 11), kWidth, kWidth, kKernel / 2, 12);
  h = w.op("silu", {{"x", h}});
  h = conv(w, h, paletteWeight(w, {kWidth, kWidth, 1}, 13), kWidth, 1, 0, 14);
  h = w.op("transpose", {{"x", h}, {"perm", MilWriter::ints({0, 2, 1})}});
  w.output("y", w.op("add", {{"x", attended}, {"y", h}}));
  w.write(folder);
}

std::shared_ptr<coreml::MLModel> load(const TempDir& dir) {
  const fs::path folder = dir.path() / "EncoderBlock.mlmodelc";
  write(folder);
  coreml::mil::RewritesSetting rewrites(true);
  return coreml::MLModel::load(folder);
}

// Both lengths, interleaved: neighbouring predictions of the concurrency check differ in
// length, so they also run on different memory plans.
std::vector<mlmodel::FeatureArrays> inputs(const coreml::MLModel& model, int perLength) {
  std::vector<mlmodel::FeatureArrays> all;
  for (int k = 0; k < perLength; ++k) {
    for (std::int64_t frames : {kShortFrames, kLongFrames}) {
      all.push_back(mlmodel::randomInputs(model, static_cast<std::uint32_t>(frames * 10 + k),
                                          {{"x", {1, frames, kWidth}}}));
    }
  }
  return all;
}

class ThreadCount {
 public:
  explicit ThreadCount(int n) : saved_(coreml::cpuThreadCount()) { coreml::setCpuThreadCount(n); }
  ~ThreadCount() { coreml::setCpuThreadCount(saved_); }

 private:
  int saved_;
};

std::vector<float> predict(const coreml::MLModel& model, const mlmodel::FeatureArrays& in) {
  coreml::MLDictionaryFeatureProvider provider(in);
  return model.prediction(provider)->featureValue("y")->multiArrayValue()->toFloats();
}

}  // namespace encoder_block

TEST(ConcurrentPredictionTest, EncoderBlockGivesEveryConcurrentPredictionItsLoneResult) {
  RewritesUnchecked unchecked;
  TempDir dir;
  const auto model = encoder_block::load(dir);
  const auto inputs = encoder_block::inputs(*model, 2);
  // An odd team, so that no split of the work comes out even by chance.
  encoder_block::ThreadCount teams(3);
  const int teamsBefore = teamsOpenedSoFar();
  const std::string found = mlmodel::concurrentDisagreement(*model, inputs, {.rounds = 2});
  EXPECT_TRUE(found.empty()) << found;
  EXPECT_GT(teamsOpenedSoFar(), teamsBefore) << "the block never reached a team";
}

// However many threads share a step, each value is computed the same way: the outputs of
// every team size are the 1-thread outputs, bit for bit (and, checked, the plain program's
// within rounding).
TEST(ConcurrentPredictionTest, EncoderBlockGivesTheSameBitsOnEveryTeamSize) {
  TempDir dir;
  const auto model = encoder_block::load(dir);
  const auto inputs = encoder_block::inputs(*model, 1);
  std::vector<std::vector<float>> single;
  {
    encoder_block::ThreadCount one(1);
    for (const auto& in : inputs) single.push_back(encoder_block::predict(*model, in));
  }
  // Bits that agree because they are all NaN would say nothing.
  for (const auto& values : single) {
    ASSERT_TRUE(
        std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }));
    ASSERT_GT(*std::max_element(values.begin(), values.end()), 0.1f);
  }
  for (int threads : {2, 3, 5, 8}) {
    encoder_block::ThreadCount team(threads);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const auto got = encoder_block::predict(*model, inputs[k]);
      ASSERT_EQ(got.size(), single[k].size());
      EXPECT_EQ(std::memcmp(got.data(), single[k].data(), got.size() * sizeof(float)), 0)
          << threads << " threads, input " << k << " differ from 1 thread";
    }
  }
}

// Predicts `folder`'s output "y" once on one thread and then on teams of 2 to 8: every team
// gives the 1-thread bits (finite, not all zero).
void expectTheSameBitsOnEveryTeamSize(const fs::path& folder,
                                      const std::map<std::string, encoder_block::Dims>& shapes) {
  coreml::mil::RewritesSetting rewrites(true);
  const auto model = coreml::MLModel::load(folder);
  const auto in = mlmodel::randomInputs(*model, 7, shapes);
  std::vector<float> single;
  {
    encoder_block::ThreadCount one(1);
    single = encoder_block::predict(*model, in);
  }
  ASSERT_TRUE(std::all_of(single.begin(), single.end(), [](float v) { return std::isfinite(v); }));
  ASSERT_GT(*std::max_element(single.begin(), single.end()), 0.1f);
  for (int threads : {2, 3, 4, 5, 8}) {
    encoder_block::ThreadCount team(threads);
    const auto got = encoder_block::predict(*model, in);
    ASSERT_EQ(got.size(), single.size());
    EXPECT_EQ(std::memcmp(got.data(), single.data(), got.size() * sizeof(float)), 0)
        << threads << " threads differ from 1 thread";
  }
}

// The library's convolutions over the plain layouts unfold the input into a product whose
// sums it splits by the team's size on some shapes (a 256-channel, 3-tap filter on four
// threads or more). Each shape here, fp32 weights and an epilogue (a bias, an activation, a
// residual of the result's shape), gives the 1-thread bits on every team size.
TEST(ConcurrentPredictionTest, ConvolutionsGiveTheSameBitsOnEveryTeamSize) {
  using encoder_block::Dims;
  struct Case {
    const char* name;
    Dims input, weight;
    std::int64_t groups, stride, pad;
    bool residual;
  };
  const Case cases[] = {
      {"1-D 256 to 256, 3 taps, over 512", {1, 256, 512}, {256, 256, 3}, 1, 1, 1, true},
      {"1-D 384 to 384, 3 taps, stride 2, over 1000",
       {1, 384, 1000},
       {384, 384, 3},
       1,
       2,
       1,
       false},
      {"1-D 96 to 192, 5 taps, 2 images", {2, 96, 300}, {192, 96, 5}, 1, 1, 2, false},
      {"2-D 32 to 64, 3x3, over 28x28", {1, 32, 28, 28}, {64, 32, 3, 3}, 1, 1, 1, false},
      {"2-D 4 groups of 16, 3x3, stride 2", {1, 64, 32, 32}, {64, 16, 3, 3}, 4, 2, 1, false},
      {"1-D depthwise 256, 15 taps", {1, 256, 512}, {256, 1, 15}, 256, 1, 7, false},
      {"1-D pointwise 4096 to 64 over 64", {1, 4096, 64}, {64, 4096, 1}, 1, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t spatial = static_cast<std::int64_t>(c.input.size()) - 2;
    const Dims ones(static_cast<std::size_t>(spatial), 1);
    Dims strides(static_cast<std::size_t>(spatial), c.stride);
    Dims pads(static_cast<std::size_t>(2 * spatial), c.pad);
    const std::int64_t outChannels = c.weight[0];
    const float scale =
        1.0f / std::sqrt(static_cast<float>(encoder_block::countOf(c.weight) / outChannels));
    TempDir dir;
    {
      MilWriter w;
      const Var x = w.input("x", DataType::float32, c.input);
      Var y =
          w.op("conv", {{"x", x},
                        {"weight", w.constant(encoder_block::blockValues(
                                                  encoder_block::countOf(c.weight), scale, 0.3f),
                                              c.weight)},
                        {"bias", encoder_block::bias(w, outChannels, 5)},
                        {"strides", MilWriter::ints(strides)},
                        {"pad_type", MilWriter::s("custom")},
                        {"pad", MilWriter::ints(pads)},
                        {"dilations", MilWriter::ints(ones)},
                        {"groups", MilWriter::i(c.groups)}});
      y = w.op("relu", {{"x", y}});
      if (c.residual) y = w.op("add", {{"x", y}, {"y", x}});
      w.output("y", y);
      w.write(dir.path() / "Conv.mlmodelc");
    }
    expectTheSameBitsOnEveryTeamSize(dir.path() / "Conv.mlmodelc", {{"x", c.input}});
  }
}

// Products the library would run on the whole team: fewer products in a batch than threads,
// each a row by a 1 024-square matrix (its sums over K split by the team's size on 3 threads
// or more).
TEST(ConcurrentPredictionTest, ProductsOfInputsGiveTheSameBitsOnEveryTeamSize) {
  struct Case {
    const char* name;
    encoder_block::Dims x, y;
  };
  const Case cases[] = {
      {"2 of 1x1024 by 1024x1024", {2, 1, 1024}, {2, 1024, 1024}},
      // As many products as threads or more ran whole, fewer in blocks: both must sum alike.
      {"2 of 200x256 by 256x600", {2, 200, 256}, {2, 256, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MilWriter w;
    const Var a = w.input("a", DataType::float32, c.x);
    const Var b = w.input("b", DataType::float32, c.y);
    w.output("y", w.op("matmul", {{"x", a}, {"y", b}}));
    w.write(dir.path() / "Product.mlmodelc");
    expectTheSameBitsOnEveryTeamSize(dir.path() / "Product.mlmodelc", {{"a", c.x}, {"b", c.y}});
  }
}

// The other ops that multiply matrices: each shape large enough that the product used to run
// on the team (few results, many terms each, so that the library split the sums), from inputs
// "a" (and "b", "c") to "y".
TEST(ConcurrentPredictionTest, ProductsInsideOtherOpsGiveTheSameBitsOnEveryTeamSize) {
  using encoder_block::blockValues;
  using encoder_block::countOf;
  using encoder_block::Dims;
  auto weight = [](MilWriter& w, const Dims& dims, std::int64_t fanIn, float phase) {
    return w.constant(
        blockValues(countOf(dims), 1.0f / std::sqrt(static_cast<float>(fanIn)), phase), dims);
  };
  auto convolution = [&](const char* op, Dims x, Dims wDims, std::int64_t fanIn) {
    return [=](MilWriter& w) {
      const std::size_t spatial = x.size() - 2;
      return w.op(op, {{"x", w.input("a", DataType::float32, x)},
                       {"weight", weight(w, wDims, fanIn, 0.3f)},
                       {"strides", MilWriter::ints(Dims(spatial, 1))},
                       {"pad_type", MilWriter::s("custom")},
                       {"pad", MilWriter::ints(Dims(2 * spatial, 1))},
                       {"dilations", MilWriter::ints(Dims(spatial, 1))},
                       {"groups", MilWriter::i(1)}});
    };
  };
  // 16 steps of one sequence of 2 048 inputs into 48 gate values per step: the input
  // projection is a 16-row product with 2 048 terms per value.
  constexpr std::int64_t kSteps = 16, kInputs = 2048, kGateValues = 48;
  auto recurrent = [&](const char* op, std::int64_t gates) {
    return [=](MilWriter& w) {
      const std::int64_t cells = kGateValues / gates;
      mlmodel::Args args = {{"x", w.input("a", DataType::float32, {kSteps, 1, kInputs})},
                            {"initial_h", weight(w, {1, cells}, 1, 0.5f)},
                            {"weight_ih", weight(w, {kGateValues, kInputs}, kInputs, 0.7f)},
                            {"weight_hh", weight(w, {kGateValues, cells}, cells, 0.8f)},
                            {"output_sequence", MilWriter::b(true)}};
      if (gates == 4) args.push_back({"initial_c", weight(w, {1, cells}, 1, 0.6f)});
      return w.ops(op, args, gates == 4 ? 3 : 2, mlmodel::Out{DataType::float32, std::nullopt})[0];
    };
  };
  // 8 queries of 64 over 4 096 keys: one batch entry, one block of query rows. The values are
  // offset from 0, which their mean over so many keys would be.
  const Dims queries = {1, 8, 64}, keys = {1, 4096, 64};
  auto values = [](MilWriter& w) {
    return w.op("add", {{"x", w.input("c", DataType::float32, {1, 4096, 64})},
                        {"y", w.constant({1.0f}, {})}});
  };
  struct Case {
    const char* name;
    std::function<Var(MilWriter&)> program;
    std::map<std::string, Dims> inputs;
  };
  const Case cases[] = {
      {"conv 3-D 64 to 16, 3x3x3 over 4x4x4",
       convolution("conv", {1, 64, 4, 4, 4}, {16, 64, 3, 3, 3}, 64 * 27),
       {{"a", {1, 64, 4, 4, 4}}}},
      {"conv_transpose 3-D 1024 to 8, 3x3x3 over 2x2x2",
       convolution("conv_transpose", {1, 1024, 2, 2, 2}, {1024, 8, 3, 3, 3}, 1024),
       {{"a", {1, 1024, 2, 2, 2}}}},
      {"conv_transpose 2-D 1024 to 16, 3x3 over 4x4",
       convolution("conv_transpose", {1, 1024, 4, 4}, {1024, 16, 3, 3}, 1024),
       {{"a", {1, 1024, 4, 4}}}},
      {"lstm", recurrent("lstm", 4), {{"a", {kSteps, 1, kInputs}}}},
      {"gru", recurrent("gru", 3), {{"a", {kSteps, 1, kInputs}}}},
      {"rnn", recurrent("rnn", 1), {{"a", {kSteps, 1, kInputs}}}},
      {"einsum of one 1x1024 by 1024x1024",
       [](MilWriter& w) {
         const Var a = w.input("a", DataType::float32, {1, 1024});
         const Var b = w.input("b", DataType::float32, {1024, 1024});
         return w.op("einsum", {{"values", MilWriter::list({a, b})},
                                {"equation", MilWriter::s("ij,jk->ik")}});
       },
       {{"a", {1, 1024}}, {"b", {1024, 1024}}}},
      {"scaled_dot_product_attention",
       [&](MilWriter& w) {
         return w.op("scaled_dot_product_attention",
                     {{"query", w.input("a", DataType::float32, queries)},
                      {"key", w.input("b", DataType::float32, keys)},
                      {"value", values(w)}});
       },
       {{"a", queries}, {"b", keys}, {"c", keys}}},
      {"attention fused from its steps",
       [&](MilWriter& w) {
         const Var q = w.input("a", DataType::float32, queries);
         const Var k = w.input("b", DataType::float32, keys);
         const Var v = values(w);
         Var s = w.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", MilWriter::b(true)}});
         s = w.op("mul", {{"x", s}, {"y", w.constant({0.125f}, {})}});
         s = w.op("softmax", {{"x", s}, {"axis", MilWriter::i(-1)}});
         return w.op("matmul", {{"x", s}, {"y", v}});
       },
       {{"a", queries}, {"b", keys}, {"c", keys}}},
  };
  constexpr std::int64_t kOpenerValues = std::int64_t{1} << 17;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MilWriter w;
    // A step before the op opens the team, as a real model's steps do (with no team opened
    // yet, the library ran its product on the predicting thread alone).
    w.output("opened", w.op("mul", {{"x", w.input("opener", DataType::float32, {kOpenerValues})},
                                    {"y", w.constant({0.5f}, {})}}));
    w.output("y", c.program(w));
    w.write(dir.path() / "Op.mlmodelc");
    auto inputs = c.inputs;
    inputs["opener"] = {kOpenerValues};
    expectTheSameBitsOnEveryTeamSize(dir.path() / "Op.mlmodelc", inputs);
  }
}

// Linear layers and pointwise convolutions, their fp32 weights read where they are and their
// fp16 weights decoded panel by panel: the blocks, the panels and the parts of the input each
// panel meets do not depend on the team. (The library's product primitive, made for a team,
// divided its sums by the team's size on a processor without AVX-512; a team of two split 200
// packed outputs in panels of 100, a team of one in 128 and 72.)
TEST(ConcurrentPredictionTest, ProductsOfWeightsGiveTheSameBitsOnEveryTeamSize) {
  using encoder_block::Dims;
  struct Case {
    const char* name;
    const char* op;
    Dims x, weight;
    bool half;
  };
  const Case cases[] = {
      {"fp32 linear 4096 to 64 over 20 rows", "linear", {20, 4096}, {64, 4096}, false},
      {"fp32 linear 1024 to 4096 over 125 rows", "linear", {125, 1024}, {4096, 1024}, false},
      {"fp32 matmul 2 by 64x1024 by 1024x512", "matmul", {2, 64, 1024}, {1024, 512}, false},
      {"fp16 linear 512 to 200 over 300 rows", "linear", {300, 512}, {200, 512}, true},
      {"fp16 pointwise conv 512 to 200 over 2 images of 300",
       "conv",
       {2, 512, 300},
       {200, 512, 1},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MilWriter w;
    const Var x = w.input("x", DataType::float32, c.x);
    const Var weight =
        c.half ? encoder_block::halfWeight(w, c.weight, 3)
               : w.constant(encoder_block::blockValues(encoder_block::countOf(c.weight), 0.05f, 3),
                            c.weight);
    w.output("y", w.op(c.op, {{"x", x}, {std::string(c.op) == "matmul" ? "y" : "weight", weight}}));
    w.write(dir.path() / "Weights.mlmodelc");
    expectTheSameBitsOnEveryTeamSize(dir.path() / "Weights.mlmodelc", {{"x", c.x}});
  }
}

}  // namespace
}  // namespace coreml_test
