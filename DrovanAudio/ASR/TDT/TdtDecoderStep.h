#pragma once

#include <memory>

#include "coreml/MLMultiArray.h"

namespace drovan {

// Copies the 640 values of a prediction-network projection ([1, 1, 640] or [1, 640, 1])
// into `destination` ([1, 640, 1] float32; a new aligned one when null) and returns it.
// Throws ASRError.processingFailed on a projection or destination of another form.
std::shared_ptr<coreml::MLMultiArray> prepareDecoderStep(
    const coreml::MLMultiArray& projection, std::shared_ptr<coreml::MLMultiArray> destination);

}  // namespace drovan
