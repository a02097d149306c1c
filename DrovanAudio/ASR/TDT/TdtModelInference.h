#pragma once

#include "coreml/MLPredictionOptions.h"

namespace drovan {

// The prediction options one decoding call reuses for all its predictions (their output
// backings are rewritten before each); one value serves one call at a time.
struct TdtModelInference {
  coreml::MLPredictionOptions predictionOptions;
};

}  // namespace drovan
