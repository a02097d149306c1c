/*
 * Forwards straight to the model's own prediction, keeping no state and adding no retry or error
 * translation.
 */
#include "Shared/ML/CompatPrediction.h"

namespace drovan {

std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(
    const coreml::MLModel& model, const coreml::MLFeatureProvider& input,
    const coreml::MLPredictionOptions& options, const platform::CancellationToken& token) {
  return model.prediction(input, options, token);
}

}  // namespace drovan
