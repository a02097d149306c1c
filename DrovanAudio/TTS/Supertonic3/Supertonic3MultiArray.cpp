/*
 * Builds typed multi-arrays from flat lists and reads them back as floats. Both builders check the
 * value count against the shape before they allocate and copy.
 */
#include "TTS/Supertonic3/Supertonic3MultiArray.h"

#include <limits>
#include <string>

#include "TTS/Supertonic3/Supertonic3Error.h"

namespace drovan {

namespace {

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// The shape's element count, or -1 when an entry is negative or the product overflows.
std::int64_t product(const std::vector<std::int64_t>& shape) {
  std::int64_t total = 1;
  for (auto entry : shape) {
    if (entry < 0) return -1;
    // Tests by division before multiplying, because signed overflow is undefined; the zero test
    // avoids dividing by zero. Shape [2, 3, 4] gives 24 and [5, 0] gives 0.
    if (entry != 0 && total > std::numeric_limits<std::int64_t>::max() / entry) return -1;
    total *= entry;
  }
  return total;
}

void requireCount(const char* stage, std::size_t count, const std::vector<std::int64_t>& shape) {
  const auto expected = product(shape);
  // The negative case is tested first, since -1 cast to unsigned would turn into a huge count.
  if (expected < 0 || static_cast<std::uint64_t>(expected) != count) {
    throw Supertonic3Error::invalidTensorShape(
        stage, std::to_string(expected) + " (shape " + shapeText(shape) + ")",
        std::to_string(count));
  }
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> Supertonic3MultiArray::makeFloat32(
    const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
  // The copy below gets a bare pointer and no length, so the count has to be settled here.
  requireCount("makeFloat32", values.size(), shape);
  auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);
  array->copyFromFloats(values.data());
  return array;
}

std::shared_ptr<coreml::MLMultiArray> Supertonic3MultiArray::makeInt32(
    const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape) {
  // Same precondition as for floats: the copy cannot notice a short list by itself.
  requireCount("makeInt32", values.size(), shape);
  auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::int32);
  array->copyFromInt32(values.data());
  return array;
}

std::vector<float> Supertonic3MultiArray::extractFloats(const coreml::MLMultiArray& array) {
  return array.toFloats();
}

}  // namespace drovan
