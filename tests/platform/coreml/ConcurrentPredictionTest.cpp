// Predictions running at the same time on one loaded model (a transcription's windows on a
// worker pool) must each compute what a lone prediction computes: whatever one prediction
// writes is its own, and what the load prepared is only read. Each program here is loaded
// once with rewrites on; every input's lone result is taken first, one prediction at a
// time, then several threads predict all the inputs at once, many times over, and each
// result must equal the lone one bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ModelTestSupport.h"
#include "RandomProgram.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "mil/CompiledFunction.h"

namespace coreml_test {
namespace {

using Inputs = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;
using Outputs = std::vector<std::vector<float>>;

constexpr int kThreads = 4;
constexpr int kRounds = 3;  // each thread predicts every input this many times

Outputs predict(const coreml::MLModel& model, const Inputs& inputs) {
  coreml::MLDictionaryFeatureProvider provider(inputs);
  auto result = model.prediction(provider);
  Outputs outs;
  for (const auto& name : model.modelDescription().outputNames) {
    outs.push_back(result->featureValue(name)->multiArrayValue()->toFloats());
  }
  return outs;
}

bool sameBits(const Outputs& a, const Outputs& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].size() != b[k].size() ||
        std::memcmp(a[k].data(), b[k].data(), a[k].size() * sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

// Runs every input on kThreads threads at once (each thread starting at another input) and
// describes the first result that differs from the lone one; empty when all agree.
std::string concurrentDisagreement(const coreml::MLModel& model,
                                   const std::vector<Inputs>& inputs) {
  std::vector<Outputs> lone;
  for (const auto& in : inputs) lone.push_back(predict(model, in));
  std::vector<std::string> found(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (std::size_t n = 0; n < kRounds * inputs.size() && found[t].empty(); ++n) {
          const std::size_t k = (n + static_cast<std::size_t>(t)) % inputs.size();
          if (!sameBits(predict(model, inputs[k]), lone[k])) {
            found[t] = "input " + std::to_string(k) + " differs from its lone result";
          }
        }
      } catch (const std::exception& e) {
        found[t] = std::string("a concurrent prediction failed: ") + e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : found) {
    if (!f.empty()) return f;
  }
  return {};
}

std::shared_ptr<coreml::MLModel> loadRewritten(const mlmodel::MilWriter& writer,
                                               const fs::path& folder) {
  writer.write(folder);
  coreml::mil::RewritesSetting rewrites(true);
  return coreml::MLModel::load(folder);
}

TEST(ConcurrentPredictionTest, RandomProgramsGiveEveryConcurrentPredictionItsLoneResult) {
  // The lone results are the reference here; the rewrites' agreement with the plain program is
  // the differential test's.
  RewritesUnchecked unchecked;
  TempDir dir;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const RandomProgram program = randomProgram(seed);
    auto model =
        loadRewritten(program.writer, dir.path() / ("random" + std::to_string(seed) + ".mlmodelc"));
    std::vector<Inputs> inputs(4);
    for (auto& in : inputs) {
      for (const auto& [name, shape] : program.inputs) {
        std::vector<float> values(static_cast<std::size_t>(coreml::mil::shapeCount(shape)));
        for (float& v : values) v = u(rng);
        in[name] = floats(shape, values);
      }
    }
    const std::string found = concurrentDisagreement(*model, inputs);
    EXPECT_TRUE(found.empty()) << "seed " << seed << ": " << found << "\n" << program.text();
  }
}

}  // namespace
}  // namespace coreml_test
