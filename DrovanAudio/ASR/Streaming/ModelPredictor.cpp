/*
 * Runs a prediction at once, reading the cancellation token at call time so that it belongs to the
 * calling task. One shared instance, created on first use, serves as the default.
 */
#include "ASR/Streaming/ModelPredictor.h"

#include "coreml/MLModel.h"
#include "dispatch/Task.h"

namespace drovan {

std::shared_ptr<coreml::MLFeatureProvider> ModelPredictor::predict(
    const coreml::MLModel& model, const coreml::MLFeatureProvider& input, std::string_view) {
  return model.prediction(input, coreml::MLPredictionOptions{}, dispatch::Task::currentToken());
}

const std::shared_ptr<ModelPredictor>& ModelPredictor::standard() {
  static const auto predictor = std::make_shared<ModelPredictor>();
  return predictor;
}

}  // namespace drovan
