#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "coreml/MLFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// The feature provider of every LFM3 Core ML prediction: named multi-arrays that the owning
// model wrapper writes in place and re-binds between calls. Re-binding the array that is
// already bound keeps its feature value, so per-call re-binding of state arrays is free.
// No lock: one owner reads and mutates it.
class LFM3AudioInputs : public coreml::MLFeatureProvider {
 public:
  explicit LFM3AudioInputs(
      const std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>& arrays);

  std::set<std::string> featureNames() const override { return featureNames_; }
  std::shared_ptr<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

  // Binds `array` under `name`; the same array object already bound changes nothing. A new
  // name is stored but does not join featureNames().
  void set(const std::shared_ptr<coreml::MLMultiArray>& array, const std::string& name);

  const std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>>& values() const {
    return values_;
  }

 private:
  std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>> values_;
  std::set<std::string> featureNames_;
};

}  // namespace drovan
