// Random operations: the moments and ranges of their distributions over many draws, and what
// a seed repeats.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "ModelTestSupport.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelError.h"

using namespace coreml_test;
using mlmodel::Args;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;

namespace {

constexpr std::int32_t kDraws = 40000;

// A model drawing `op` with the shape given as an input, so nothing can be folded at load.
std::shared_ptr<coreml::MLModel> randomModel(const TempDir& dir, const std::string& op, Args args) {
  // Folder names come from the op, so a second call with the same dir and op writes to the same
  // path and loads from it again.
  MilWriter w;
  auto shape = w.input("shape", DataType::int32, {1});
  args.insert(args.begin(), {"shape", shape});
  // The output's shape is left open because it depends on the value of the shape input, known only
  // at prediction.
  w.output("draws", w.op(op, args, Out{DataType::float32, std::nullopt}));
  auto folder = dir.path() / (op + ".mlmodelc");
  w.write(folder);
  return coreml::MLModel::load(folder);
}

// Passes n as the single element of the shape input, so the draws come back as a flat vector of n
// values.
std::vector<float> draw(coreml::MLModel& model, std::int32_t n = kDraws) {
  coreml::MLDictionaryFeatureProvider in({{"shape", ints({1}, {n})}});
  return out(model.prediction(in), "draws");
}

}  // namespace

TEST(MilOpsRandomTest, DrawsFollowTheirDistributions) {
  RewritesUnchecked draws;
  struct Case {
    const char* op;
    Args args;
    // Both bounds are inclusive. A uniform draw excludes its upper end, so high is the largest
    // float below it; for the normal, 1e9 either way is in effect no bound.
    double mean, stddev, low, high;  // draws in [low, high]
    // Set where the range check is too weak: 0.5 lies in [0, 1] but is no Bernoulli draw.
    bool binary;
  } cases[] = {
      {"random_normal",
       {{"mean", MilWriter::f(2)}, {"stddev", MilWriter::f(3)}},
       2,
       3,
       -1e9,
       1e9,
       false},
      {"random_normal", {}, 0, 1, -1e9, 1e9, false},
      {"random_uniform",
       {{"low", MilWriter::f(-1)}, {"high", MilWriter::f(3)}},
       1,
       4 / std::sqrt(12.0),
       -1,
       std::nextafter(3.0f, 0.0f),
       false},
      {"random_uniform", {}, 0.5, 1 / std::sqrt(12.0), 0, std::nextafter(1.0f, 0.0f), false},
      {"random_bernoulli",
       {{"prob", MilWriter::f(0.25)}},
       0.25,
       std::sqrt(0.25 * 0.75),
       0,
       1,
       true},
      {"random_bernoulli", {}, 0.5, 0.5, 0, 1, true},
  };
  for (const auto& c : cases) {
    // Each op appears once with parameters and once with none, to check its defaults; the argument
    // count tells the two apart in a failure.
    SCOPED_TRACE(c.op + std::string(" with ") + std::to_string(c.args.size()) + " arguments");
    TempDir dir;
    auto v = draw(*randomModel(dir, c.op, c.args));
    ASSERT_EQ(v.size(), static_cast<std::size_t>(kDraws));
    // Starting from 0.0 makes the sum a double; starting from an integer 0 would truncate at each
    // addition.
    double mean = std::accumulate(v.begin(), v.end(), 0.0) / kDraws, var = 0;
    for (float x : v) {
      var += (x - mean) * (x - mean);
      ASSERT_GE(x, c.low);
      ASSERT_LE(x, c.high);
      if (c.binary) {
        ASSERT_TRUE(x == 0 || x == 1) << x;
      }
    }
    // Five standard errors: a correct sampler fails this about once in a million runs.
    EXPECT_NEAR(mean, c.mean, 5 * c.stddev / std::sqrt(kDraws));
    // At stddev 3 the allowance is 0.065, about six times the sampling error 3 / sqrt(2 · 40000) =
    // 0.0106.
    EXPECT_NEAR(std::sqrt(var / kDraws), c.stddev, 0.02 * c.stddev + 0.005);
  }
}

TEST(MilOpsRandomTest, ASeedRepeatsItsDrawsAndNoSeedDrawsAfresh) {
  RewritesUnchecked draws;
  TempDir dir;
  // With 64 draws, even two independent fair Bernoulli runs agree with probability 2^-64, so the
  // inequality checks below do not fail by chance.
  for (const char* op : {"random_normal", "random_uniform", "random_bernoulli"}) {
    SCOPED_TRACE(op);
    auto seeded = randomModel(dir, op, {{"seed", MilWriter::i(7)}});
    auto first = draw(*seeded, 64);
    EXPECT_EQ(draw(*seeded, 64), first) << "a second prediction";
    EXPECT_EQ(draw(*randomModel(dir, op, {{"seed", MilWriter::i(7)}}), 64), first)
        << "another load of the model";
    EXPECT_NE(draw(*randomModel(dir, op, {{"seed", MilWriter::i(8)}}), 64), first);
    auto unseeded = randomModel(dir, op, {});
    EXPECT_NE(draw(*unseeded, 64), draw(*unseeded, 64));
  }
  // A constant shape must not let the load draw once for every prediction.
  MilWriter w;
  auto x = w.input("x", DataType::float32, {64});
  auto noise = w.op("random_normal", {{"shape", w.constantInts({64}, {1})}});
  w.output("draws", w.op("add", {{"x", x}, {"y", noise}}));
  w.write(dir.path() / "Noise.mlmodelc");
  auto model = coreml::MLModel::load(dir.path() / "Noise.mlmodelc");
  // Adding the noise to zeros makes the output the noise itself, so any difference between two
  // predictions comes from the draws.
  coreml::MLDictionaryFeatureProvider in({{"x", floats({64}, std::vector<float>(64, 0.0f))}});
  EXPECT_NE(out(model->prediction(in), "draws"), out(model->prediction(in), "draws"));
}

TEST(MilOpsRandomTest, CategoricalDrawsClassesByWeight) {
  RewritesUnchecked draws;
  // Two rows of three classes: the first can give only class 1, the second gives 0 or 2 with
  // weights 0.25 and 0.75 around a class of weight zero.
  const std::vector<float> probs = {0, 1, 0, 0.25f, 0, 0.75f};
  std::vector<float> logits;
  for (float p : probs) logits.push_back(std::log(p));  // log 0 = -inf: never drawn
  for (const auto& [mode, x] : {std::pair{"probs", probs}, std::pair{"logits", logits}}) {
    SCOPED_TRACE(mode);
    MilWriter w;
    auto in = w.input("x", DataType::float32, {2, 3});
    w.output("draws",
             w.op("random_categorical",
                  {{"x", in}, {"mode", MilWriter::s(mode)}, {"size", MilWriter::i(kDraws)}}));
    auto v = out(run(w, {{"x", floats({2, 3}, x)}}), "draws");
    ASSERT_EQ(v.size(), 2u * kDraws);
    // Output is row by row: the first kDraws values belong to row 0, the rest to row 1.
    for (std::int32_t k = 0; k < kDraws; ++k) ASSERT_EQ(v[k], 1);
    std::int32_t last = 0;
    for (std::int32_t k = kDraws; k < 2 * kDraws; ++k) {
      ASSERT_TRUE(v[k] == 0 || v[k] == 2) << v[k];
      last += v[k] == 2;
    }
    // Five standard errors of a proportion, here about 0.011.
    EXPECT_NEAR(last / double(kDraws), 0.75, 5 * std::sqrt(0.75 * 0.25 / kDraws));
  }
}

TEST(MilOpsRandomTest, BadParametersFailThePrediction) {
  struct Case {
    const char* op;
    Args args;
    const char* error;
  } cases[] = {
      {"random_normal", {{"stddev", MilWriter::f(-1)}}, "stddev"},
      {"random_uniform", {{"low", MilWriter::f(2)}, {"high", MilWriter::f(1)}}, "low <= high"},
      {"random_bernoulli", {{"prob", MilWriter::f(1.5)}}, "prob must be between 0 and 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    TempDir dir;
    // Loading stays outside the try block: the bad parameter must pass the load and be reported by
    // the prediction.
    auto model = randomModel(dir, c.op, c.args);
    // Catching by hand, rather than with EXPECT_THROW, lets the description be searched for the
    // expected words.
    try {
      draw(*model, 4);
      ADD_FAILURE() << "no error";
    } catch (const coreml::MLModelError& e) {
      EXPECT_NE(e.description().find(c.error), std::string::npos) << e.description();
    }
  }
}
