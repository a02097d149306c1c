#pragma once

#include <memory>

#include "coreml/MLModel.h"

namespace drovan {

// The toolkit's asynchronous prediction call: the model's prediction with the same
// arguments, its errors passed through unchanged. A cancelled token stops it between steps.
std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(
    const coreml::MLModel& model, const coreml::MLFeatureProvider& input,
    const coreml::MLPredictionOptions& options, const platform::CancellationToken& token = {});

}  // namespace drovan
