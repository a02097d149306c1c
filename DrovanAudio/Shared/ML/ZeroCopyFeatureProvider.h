#pragma once

#include <map>
#include <memory>
#include <string>

#include "coreml/MLFeatureProvider.h"

namespace drovan {

// Hands existing feature values (and their multi-arrays) to a model without copying them.
// Immutable after construction.
class ZeroCopyFeatureProvider : public coreml::MLFeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(
      std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>> features);

  std::set<std::string> featureNames() const override;
  std::shared_ptr<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

  // A provider mapping `inputName` to the source's `outputName` value (the same object), or
  // null when the source has no such feature.
  static std::shared_ptr<ZeroCopyFeatureProvider> chain(const coreml::MLFeatureProvider& from,
                                                        const std::string& outputName,
                                                        const std::string& inputName);

  const std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>> features;
};

}  // namespace drovan
