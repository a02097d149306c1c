#pragma once

#include <map>
#include <memory>
#include <string>

#include "coreml/MLFeatureProvider.h"

namespace coreml {

// A feature provider over a map of values, held by reference.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
 public:
  MLDictionaryFeatureProvider() = default;
  // Throws MLModelError when a value is null.
  explicit MLDictionaryFeatureProvider(
      std::map<std::string, std::shared_ptr<MLFeatureValue>> dictionary);
  explicit MLDictionaryFeatureProvider(
      const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays);

  std::set<std::string> featureNames() const override;
  std::shared_ptr<MLFeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, std::shared_ptr<MLFeatureValue>>& dictionary() const {
    return dictionary_;
  }

 private:
  std::map<std::string, std::shared_ptr<MLFeatureValue>> dictionary_;
};

}  // namespace coreml
