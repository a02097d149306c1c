/*
 * Serves model inputs and outputs from an in-memory map of named values. Both constructors throw a
 * featureType error on a null entry, so a null from featureValue() means that the name is absent.
 */
#include "coreml/MLDictionaryFeatureProvider.h"

#include "coreml/MLModelError.h"

namespace coreml {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(
    std::map<std::string, std::shared_ptr<MLFeatureValue>> dictionary)
    : dictionary_(std::move(dictionary)) {
  for (const auto& [name, value] : dictionary_) {
    if (!value) {
      throw MLModelError(MLModelError::Code::featureType,
                         "Feature value for \"" + name + "\" is missing.");
    }
  }
}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(
    const std::map<std::string, std::shared_ptr<MLMultiArray>>& arrays) {
  // The null check has to come before the wrapping: make() accepts a null array and returns a
  // value of invalid type, which would hide the missing entry.
  for (const auto& [name, array] : arrays) {
    if (!array) {
      throw MLModelError(MLModelError::Code::featureType,
                         "Feature value for \"" + name + "\" is missing.");
    }
    dictionary_[name] = MLFeatureValue::make(array);
  }
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : dictionary_) names.insert(name);
  return names;
}

std::shared_ptr<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(
    const std::string& name) const {
  auto it = dictionary_.find(name);
  return it == dictionary_.end() ? nullptr : it->second;
}

}  // namespace coreml
