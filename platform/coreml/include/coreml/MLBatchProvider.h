#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "coreml/MLFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLPredictionOptions.h"
#include "platform/CancellationToken.h"

namespace coreml {

// A sequence of feature providers, one per item of a batch prediction.
class MLBatchProvider {
 public:
  virtual ~MLBatchProvider() = default;
  virtual std::int64_t count() const = 0;
  virtual std::shared_ptr<MLFeatureProvider> features(std::int64_t index) const = 0;
};

// A batch over an array of providers, held by reference.
class MLArrayBatchProvider : public MLBatchProvider {
 public:
  MLArrayBatchProvider() = default;
  explicit MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array)
      : array_(std::move(array)) {}

  std::int64_t count() const override { return static_cast<std::int64_t>(array_.size()); }
  std::shared_ptr<MLFeatureProvider> features(std::int64_t index) const override {
    return array_.at(static_cast<std::size_t>(index));
  }
  const std::vector<std::shared_ptr<MLFeatureProvider>>& array() const { return array_; }

 private:
  std::vector<std::shared_ptr<MLFeatureProvider>> array_;
};

// One result per item, in item order. When every input of every item is a multi-array with a
// leading dimension of 1, the items agree in type and shape, and the model accepts that
// leading dimension as large as the batch, the items run as one stacked prediction and the
// results are its rows (each again with a leading 1); otherwise, and when an output does not
// come back with one row per item, the items run one after the other. Errors are the
// prediction's (MLModelError, cancellation through `token` between items).
//
// Kept beside the model rather than in MLModel.h, which nearly everything includes.
std::shared_ptr<MLArrayBatchProvider> predictions(const MLModel& model,
                                                  const MLBatchProvider& batch,
                                                  const MLPredictionOptions& options,
                                                  const platform::CancellationToken& token);

}  // namespace coreml
