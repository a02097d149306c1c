/*
 * Checks that the feature providers pass values on without copying them. Nearly all comparisons
 * are of pointers, since equal contents would not reveal a copy. Chaining takes one output of a
 * provider and offers it under the input name of the next model.
 */
#include <gtest/gtest.h>

#include "Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "Shared/ML/ZeroCopyFeatureProvider.h"
#include "coreml/MLDictionaryFeatureProvider.h"

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using drovan::ZeroCopyDiarizerFeatureProvider;
using drovan::ZeroCopyFeatureProvider;

namespace {
// Makes a new array on each call, so two values built from it can be told apart by address.
std::shared_ptr<MLMultiArray> arr() {
  return MLMultiArray::make({2}, MLMultiArrayDataType::float32);
}
}  // namespace

TEST(ZeroCopyFeatureProviderTest, HoldsValuesByReference) {
  auto v = MLFeatureValue::make(arr());
  ZeroCopyFeatureProvider p({{"mel", v}});
  EXPECT_EQ(p.featureNames(), (std::set<std::string>{"mel"}));
  EXPECT_EQ(p.featureValue("mel"), v);
  // An unknown name gives null, not an exception.
  EXPECT_EQ(p.featureValue("other"), nullptr);
  EXPECT_TRUE(ZeroCopyFeatureProvider({}).featureNames().empty());
}

TEST(ZeroCopyFeatureProviderTest, ChainPassesTheSameValueObject) {
  auto encoded = MLFeatureValue::make(arr());
  coreml::MLDictionaryFeatureProvider out({{"encoder_output", encoded}});
  // The value is looked up as "encoder_output" and exposed as "encoder"; the old name is not kept.
  auto next = ZeroCopyFeatureProvider::chain(out, "encoder_output", "encoder");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->featureValue("encoder"), encoded);
  EXPECT_EQ(next->featureNames().size(), 1u);
  // With the source output missing there is no provider at all, so callers must check the result.
  EXPECT_EQ(ZeroCopyFeatureProvider::chain(out, "missing", "encoder"), nullptr);

  // Stored under the same name as the chained value, to show which one wins: the chained one
  // replaces it, while "mask" is kept.
  auto stale = MLFeatureValue::make(arr());
  auto mask = MLFeatureValue::make(arr());
  auto d = ZeroCopyDiarizerFeatureProvider::chain(out, "encoder_output", "feats",
                                                  {{"feats", stale}, {"mask", mask}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->featureValue("feats"), encoded);
  EXPECT_EQ(d->featureValue("mask"), mask);
  EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(out, "missing", "feats", {}), nullptr);
}

TEST(ZeroCopyFeatureProviderTest, BatchProviderPairsUpToTheShorterList) {
  std::vector<std::shared_ptr<MLMultiArray>> waves = {arr(), arr(), arr()};
  std::vector<std::shared_ptr<MLMultiArray>> masks = {arr(), arr()};
  auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
  // Three waves and two masks give two pairs; the third wave is left out.
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
  EXPECT_EQ(batch[1]->featureValue("waveform")->multiArrayValue(), waves[1]);
  EXPECT_EQ(batch[0]->featureValue("mask")->multiArrayValue(), masks[0]);
}
