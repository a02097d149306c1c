#include "ML/FeatureArrays.h"

namespace drovan::ml {

std::shared_ptr<coreml::MLMultiArray> arrayFeature(const coreml::MLFeatureProvider& provider,
                                                   const std::string& name) {
  auto value = provider.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

std::string shapeText(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace drovan::ml
