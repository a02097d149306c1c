/*
 * Serves a fixed name-to-value map through the model's feature interface, and lets one model's
 * output become the next one's input by sharing the pointer.
 */
#include "Shared/ML/ZeroCopyFeatureProvider.h"

namespace drovan {

ZeroCopyFeatureProvider::ZeroCopyFeatureProvider(
    std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>> features)
    : features(std::move(features)) {}

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : features) names.insert(name);
  return names;
}

std::shared_ptr<coreml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(
    const std::string& name) const {
  auto it = features.find(name);
  return it == features.end() ? nullptr : it->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(
    const coreml::MLFeatureProvider& from, const std::string& outputName,
    const std::string& inputName) {
  auto value = from.featureValue(outputName);
  // The null is passed on to the caller, who must test the result; otherwise the map would hold a
  // null value under a listed name.
  if (!value) return nullptr;
  return std::make_shared<ZeroCopyFeatureProvider>(
      std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>>{{inputName, value}});
}

}  // namespace drovan
