// Predictions running at the same time on one loaded model must each compute what a lone
// prediction computes: whatever one prediction writes is its own, and what the load prepared
// (primitives, packed weights, planned memory) is only read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModelTestSupport.h"
#include "RandomProgram.h"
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

}  // namespace
}  // namespace coreml_test
