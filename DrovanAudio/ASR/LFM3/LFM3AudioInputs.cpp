/*
 * Keeps named arrays wrapped as feature values, so that repeated predictions reuse the wrappers.
 * An unknown name yields null.
 */
#include "ASR/LFM3/LFM3AudioInputs.h"

namespace drovan {

LFM3AudioInputs::LFM3AudioInputs(
    const std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>& arrays) {
  for (const auto& [name, array] : arrays) {
    values_[name] = coreml::MLFeatureValue::make(array);
    featureNames_.insert(name);
  }
}

std::shared_ptr<coreml::MLFeatureValue> LFM3AudioInputs::featureValue(
    const std::string& name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? nullptr : found->second;
}

void LFM3AudioInputs::set(const std::shared_ptr<coreml::MLMultiArray>& array,
                          const std::string& name) {
  auto& slot = values_[name];
  // Identity is compared, not contents. The null test covers a name that the lookup above has just
  // inserted.
  if (slot && slot->multiArrayValue() == array) return;
  slot = coreml::MLFeatureValue::make(array);
}

}  // namespace drovan
