#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "files/TempDir.h"
#include "mil/CompiledFunction.h"
#include "mlmodel/MilWriter.h"

namespace coreml_test {

// Every prediction of the models these tests load also runs with rewrites off, and fails when
// the two disagree.
inline const bool rewritesCheckedHere = (coreml::mil::setRewritesChecked(true), true);

// For models whose outputs differ from run to run (random draws without a seed).
class RewritesUnchecked {
 public:
  RewritesUnchecked() { coreml::mil::setRewritesChecked(false); }
  ~RewritesUnchecked() { coreml::mil::setRewritesChecked(true); }
};

// Parallel regions of more than one thread the test program has opened so far (it counts them
// at libgomp's entry): whether a model's predictions reach the team paths at all.
int teamsOpenedSoFar();

namespace fs = std::filesystem;

using test_support::TempDir;

inline std::shared_ptr<coreml::MLMultiArray> floats(
    std::vector<std::int64_t> shape, const std::vector<float>& values,
    coreml::MLMultiArrayDataType type = coreml::MLMultiArrayDataType::float32) {
  auto a = coreml::MLMultiArray::make(std::move(shape), type);
  EXPECT_EQ(a->count(), static_cast<std::int64_t>(values.size()));
  a->copyFromFloats(values.data());
  return a;
}

inline std::shared_ptr<coreml::MLMultiArray> ints(std::vector<std::int64_t> shape,
                                                  const std::vector<std::int32_t>& values) {
  auto a = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::int32);
  EXPECT_EQ(a->count(), static_cast<std::int64_t>(values.size()));
  a->copyFromInt32(values.data());
  return a;
}

// Writes the model, loads it and runs one prediction.
inline std::shared_ptr<coreml::MLFeatureProvider> run(
    const mlmodel::MilWriter& w,
    const std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>& inputs,
    const std::string& name = "Test") {
  TempDir dir;
  fs::path folder = dir.path() / (name + ".mlmodelc");
  w.write(folder);
  auto model = coreml::MLModel::load(folder);
  coreml::MLDictionaryFeatureProvider provider(inputs);
  return model->prediction(provider);
}

inline std::vector<float> out(const std::shared_ptr<coreml::MLFeatureProvider>& p,
                              const std::string& name) {
  auto v = p->featureValue(name);
  if (!v || !v->multiArrayValue()) {
    ADD_FAILURE() << "no output " << name;
    return {};
  }
  return v->multiArrayValue()->toFloats();
}

inline void expectNear(const std::vector<float>& got, const std::vector<float>& want,
                       float tol = 1e-5f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k], want[k], tol * std::max(1.0f, std::fabs(want[k]))) << "at " << k;
  }
}

}  // namespace coreml_test
