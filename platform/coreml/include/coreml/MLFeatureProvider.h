#pragma once

#include <memory>
#include <set>
#include <string>

#include "coreml/MLFeatureValue.h"

namespace coreml {

// Named feature values given to or returned by a prediction.
class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  // The names, in a fixed (sorted) order.
  virtual std::set<std::string> featureNames() const = 0;
  // The value under the name, or null when there is none.
  virtual std::shared_ptr<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

}  // namespace coreml
