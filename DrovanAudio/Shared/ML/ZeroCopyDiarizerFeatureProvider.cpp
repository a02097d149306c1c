/*
 * Serves a fixed map of named feature values as model input. Values are held by shared pointer, so
 * chaining one model's output into the next model's input passes the same value object on without
 * copying its data. The map is filled at construction, and lookups only read it.
 */
#include "Shared/ML/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>

namespace drovan {

ZeroCopyDiarizerFeatureProvider::ZeroCopyDiarizerFeatureProvider(Features features)
    : features(std::move(features)) {}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : features) names.insert(name);
  return names;
}

std::shared_ptr<coreml::MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(
    const std::string& name) const {
  auto it = features.find(name);
  return it == features.end() ? nullptr : it->second;
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const coreml::MLFeatureProvider& from, const std::string& outputName,
    const std::string& inputName, const Features& additionalFeatures) {
  auto value = from.featureValue(outputName);
  if (!value) return nullptr;
  // The extras are copied first and the chained value is set last, so it wins if they already
  // contain inputName.
  Features all = additionalFeatures;
  all[inputName] = value;
  return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(all));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>>
ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks) {
  std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> out;
  // Pairs by index up to the shorter list: 3 waveforms and 2 masks give 2 providers, and the third
  // waveform is dropped.
  const std::size_t n = std::min(waveforms.size(), masks.size());
  for (std::size_t k = 0; k < n; ++k) {
    out.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        Features{{"waveform", coreml::MLFeatureValue::make(waveforms[k])},
                 {"mask", coreml::MLFeatureValue::make(masks[k])}}));
  }
  return out;
}

}  // namespace drovan
