#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "coreml/MLBatchProvider.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace {

using coreml::MLArrayBatchProvider;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using mlmodel::DataType;
using mlmodel::Flexible;
using mlmodel::MilWriter;

// "x" [B, 3] → "y" = x plus the sum of x over the batch: 2x for an item run alone, so the
// results tell a stacked run from item-by-item runs. "rows" [B, 3] = x (one row per item);
// with `batchSum` the batch sum [1, 3] is an output too.
std::shared_ptr<MLModel> model(const coreml_test::TempDir& dir, const Flexible& flexible,
                               bool batchSum = false) {
  MilWriter w;
  auto x = w.input("x", DataType::float32, {1, 3}, flexible);
  auto sum = w.op("reduce_sum",
                  {{"x", x}, {"axes", MilWriter::ints({0})}, {"keep_dims", MilWriter::b(true)}});
  w.output("y", w.op("add", {{"x", x}, {"y", sum}}));
  w.output("rows", w.op("identity", {{"x", x}}));
  if (batchSum) w.output("sum", sum);
  const auto folder = dir.path() / "Batch.mlmodelc";
  w.write(folder);
  return MLModel::load(folder);
}

// An item [1, 3] holding (k, k + 1, k + 2), in a row padded to 16 values.
std::shared_ptr<coreml::MLFeatureProvider> item(float k) {
  auto storage = std::make_shared<std::vector<float>>(16, -100.0f);
  for (int i = 0; i < 3; ++i) (*storage)[static_cast<std::size_t>(i)] = k + static_cast<float>(i);
  auto array = std::make_shared<MLMultiArray>(
      storage->data(), std::vector<std::int64_t>{1, 3}, MLMultiArrayDataType::float32,
      std::vector<std::int64_t>{16, 1}, [storage](void*) {});
  return std::make_shared<MLDictionaryFeatureProvider>(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", array}});
}

std::vector<float> output(const coreml::MLArrayBatchProvider& results, std::int64_t i,
                          const std::string& name) {
  const auto array = results.features(i)->featureValue(name)->multiArrayValue();
  EXPECT_EQ(array->shape(), (std::vector<std::int64_t>{1, 3}));
  return array->toFloats();
}

TEST(MLBatchProviderTest, ItemsRunStackedWhenTheModelTakesTheBatch) {
  coreml_test::TempDir dir;
  const MLArrayBatchProvider batch({item(0), item(10), item(20)});
  struct Case {
    const char* name;
    Flexible flexible;
    bool batchSum;
    bool stacked;
  };
  const Case cases[] = {
      {"range", Flexible::range({{1, 32}, {3, 3}}), false, true},
      {"enumerated", Flexible::enumeratedShapes({{1, 3}, {3, 3}}), false, true},
      {"too small a range", Flexible::range({{1, 2}, {3, 3}}), false, false},
      {"fixed", Flexible::enumeratedShapes({{1, 3}}), false, false},
      // An output without one row per item cannot be handed back per item.
      {"batch-wide output", Flexible::range({{1, 32}, {3, 3}}), true, false},
  };
  for (const auto& c : cases) {
    const auto m = model(dir, c.flexible, c.batchSum);
    const auto results = coreml::predictions(*m, batch, {}, {});
    ASSERT_EQ(results->count(), 3) << c.name;
    for (std::int64_t i = 0; i < 3; ++i) {
      const float k = 10.0f * static_cast<float>(i);
      EXPECT_EQ(output(*results, i, "rows"), (std::vector<float>{k, k + 1, k + 2})) << c.name;
      const std::vector<float> y = c.stacked ? std::vector<float>{k + 30, k + 34, k + 38}
                                             : std::vector<float>{2 * k, 2 * k + 2, 2 * k + 4};
      EXPECT_EQ(output(*results, i, "y"), y) << c.name << " " << i;
    }
  }
  const auto m = model(dir, Flexible::range({{1, 32}, {3, 3}}));
  EXPECT_EQ(coreml::predictions(*m, MLArrayBatchProvider(), {}, {})->count(), 0);
  // Items of different shapes run one by one.
  auto wide = std::make_shared<MLDictionaryFeatureProvider>(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{
          {"x", MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32)}});
  const auto mixed = coreml::predictions(*m, MLArrayBatchProvider({item(1), wide}), {}, {});
  EXPECT_EQ(output(*mixed, 0, "y"), (std::vector<float>{2, 4, 6}));
}

}  // namespace
