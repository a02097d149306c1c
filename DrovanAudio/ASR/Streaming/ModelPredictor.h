#pragma once

#include <memory>
#include <string_view>

namespace coreml {
class MLFeatureProvider;
class MLModel;
}  // namespace coreml

namespace drovan {

// How a live recognizer runs its model predictions. The standard predictor runs each one at
// once with the calling task's cancellation token (a cancelled task fails the prediction with
// the platform's cancellation error). A caller may install another to time predictions or to
// observe them; `role` names the model ("encoder", "decoder", "joint", "fused").
class ModelPredictor {
 public:
  virtual ~ModelPredictor() = default;
  virtual std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                             const coreml::MLFeatureProvider& input,
                                                             std::string_view role);

  static const std::shared_ptr<ModelPredictor>& standard();
};

}  // namespace drovan
