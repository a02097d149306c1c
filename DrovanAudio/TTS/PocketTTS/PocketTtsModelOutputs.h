#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coreml/MLModelDescription.h"

namespace drovan::pockettts {

// The multi-array outputs of a model with their declared shapes, in the order the model
// declares them; outputs without a multi-array constraint are left out.
inline std::vector<std::pair<std::string, std::vector<std::int64_t>>> declaredOutputs(
    const coreml::MLModelDescription& description) {
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> outputs;
  const auto add = [&](const coreml::MLFeatureDescription& feature) {
    if (feature.multiArrayConstraint) {
      outputs.emplace_back(feature.name, feature.multiArrayConstraint->shape);
    }
  };
  if (description.outputNames.empty()) {
    for (const auto& [name, feature] : description.outputDescriptionsByName) add(feature);
    return outputs;
  }
  for (const auto& name : description.outputNames) {
    const auto found = description.outputDescriptionsByName.find(name);
    if (found != description.outputDescriptionsByName.end()) add(found->second);
  }
  return outputs;
}

}  // namespace drovan::pockettts
