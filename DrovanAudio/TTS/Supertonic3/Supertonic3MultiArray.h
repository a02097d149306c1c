#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "coreml/MLMultiArray.h"

namespace drovan {

// Conversions between lists of numbers and the multi-arrays the Supertonic 3 models take and
// give. The builders throw Supertonic3Error invalidTensorShape (stage "makeFloat32" or
// "makeInt32") when the value count differs from the shape's product (an empty shape counts
// as 1) and pass the allocation's error through.
struct Supertonic3MultiArray {
  static std::shared_ptr<coreml::MLMultiArray> makeFloat32(const std::vector<float>& values,
                                                           const std::vector<std::int64_t>& shape);
  static std::shared_ptr<coreml::MLMultiArray> makeInt32(const std::vector<std::int32_t>& values,
                                                         const std::vector<std::int64_t>& shape);
  // The elements as floats, whatever the element type.
  static std::vector<float> extractFloats(const coreml::MLMultiArray& array);

  Supertonic3MultiArray() = delete;
};

}  // namespace drovan
