#pragma once

#include <map>
#include <memory>
#include <string>

#include "coreml/MLMultiArray.h"

namespace coreml {

// Per-prediction options. An output backing is a caller-owned array that the prediction
// writes the named output into; the output feature value then holds that same array.
class MLPredictionOptions {
 public:
  std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

}  // namespace coreml
