#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "coreml/MLFeatureProvider.h"
#include "coreml/MLMultiArray.h"

// Small helpers every model runner needs when it reads predictions and reports their shapes.
namespace drovan::ml {

// The named feature's array; null when the feature is absent or not an array.
std::shared_ptr<coreml::MLMultiArray> arrayFeature(const coreml::MLFeatureProvider& provider,
                                                   const std::string& name);

// "[1, 80, 3000]": a shape as the error messages write it.
std::string shapeText(std::span<const std::int64_t> shape);

// A one-element int32 array holding `value`: the length and id inputs models take.
std::shared_ptr<coreml::MLMultiArray> int32Scalar(std::int32_t value);

}  // namespace drovan::ml
