/*
 * Reads arrays out of prediction results, formats shapes for messages and builds one-element
 * inputs, with independent functions that share no state.
 */
#include "Shared/ML/FeatureArrays.h"

namespace drovan::ml {

std::shared_ptr<coreml::MLMultiArray> arrayFeature(const coreml::MLFeatureProvider& provider,
                                                   const std::string& name) {
  auto value = provider.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

std::string shapeText(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The separator goes before each dimension but the first, so an empty shape gives "[]".
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

std::shared_ptr<coreml::MLMultiArray> int32Scalar(std::int32_t value) {
  auto array = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(array->dataPointer()) = value;
  return array;
}

}  // namespace drovan::ml
