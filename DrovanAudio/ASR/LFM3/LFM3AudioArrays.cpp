/*
 * Allocates the arrays that models read and write, and checks them before raw pointers are used on
 * them. The zero maps are built from a model's own description, then looked up by name and tested
 * for type and shape, and a mismatch is thrown as invalidModel. The arrays are shared pointers, so
 * a map and a prediction's inputs can refer to the same storage.
 */
#include "ASR/LFM3/LFM3AudioArrays.h"

#include <algorithm>

#include "ASR/LFM3/LFM3AudioError.h"
#include "Shared/ML/FeatureArrays.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> zeroArrayFor(const coreml::MLMultiArrayConstraint& constraint) {
  if (constraint.dataType == MLMultiArrayDataType::int32) return makeInt32Array(constraint.shape);
  return makeFloat16Array(constraint.shape);
}

}  // namespace

// The fill is a raw binary16 bit pattern, not a number to convert: 1.0 has to be passed as 0x3C00.
// A zero fill writes nothing and relies on make returning zeroed storage.
std::shared_ptr<MLMultiArray> makeFloat16Array(const std::vector<std::int64_t>& shape,
                                               std::uint16_t fill) {
  auto array = MLMultiArray::make(shape, MLMultiArrayDataType::float16);
  if (fill != 0) {
    auto* data = static_cast<std::uint16_t*>(array->dataPointer());
    std::fill(data, data + array->count(), fill);
  }
  return array;
}

std::shared_ptr<MLMultiArray> makeInt32Array(const std::vector<std::int64_t>& shape,
                                             std::int32_t fill) {
  auto array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
  if (fill != 0) {
    auto* data = static_cast<std::int32_t*>(array->dataPointer());
    std::fill(data, data + array->count(), fill);
  }
  return array;
}

LFM3AudioArrayMap zeroInputs(const coreml::MLModel& model) {
  LFM3AudioArrayMap arrays;
  for (const auto& [name, description] : model.modelDescription().inputDescriptionsByName) {
    // Inputs that are not multi-arrays are left out of the map, so asking tensor for one reports
    // it as missing.
    if (!description.multiArrayConstraint) continue;
    arrays[name] = zeroArrayFor(*description.multiArrayConstraint);
  }
  return arrays;
}

LFM3AudioArrayMap zeroOutputs(const coreml::MLModel& model) {
  LFM3AudioArrayMap arrays;
  for (const auto& [name, description] : model.modelDescription().outputDescriptionsByName) {
    if (!description.multiArrayConstraint) continue;
    // Without a shape there is no size to allocate, so this fails by name here and not later
    // during a prediction.
    if (description.multiArrayConstraint->shape.empty()) {
      throw LFM3AudioError::invalidModel("output " + name + " has no static shape");
    }
    arrays[name] = zeroArrayFor(*description.multiArrayConstraint);
  }
  return arrays;
}

// A null pointer counts as missing too, so callers may dereference the result. The reference
// points into the map and is valid only while that entry exists.
const std::shared_ptr<MLMultiArray>& tensor(const std::string& name,
                                            const LFM3AudioArrayMap& arrays) {
  const auto found = arrays.find(name);
  if (found == arrays.end() || !found->second) {
    throw LFM3AudioError::invalidModel("missing tensor " + name);
  }
  return found->second;
}

void requireShape(const std::string& name, const MLMultiArray& array,
                  const std::vector<std::int64_t>& minimum, const std::string& what) {
  const auto& shape = array.shape();
  bool fits = shape.size() == minimum.size();
  // The rank is compared first and the loop runs only while fits holds, so minimum is never
  // indexed past its end. With minimum {1, -1, 64}, shape [1, 30, 64] passes and [1, 30, 32]
  // fails.
  for (std::size_t k = 0; fits && k < shape.size(); ++k) {
    fits = minimum[k] < 0 || shape[k] >= minimum[k];
  }
  if (!fits) {
    throw LFM3AudioError::invalidModel(name + " has shape " + ml::shapeText(shape) + ", expected " +
                                       what);
  }
}

void requireDataType(const std::string& name, const MLMultiArray& array,
                     MLMultiArrayDataType type) {
  if (array.dataType() != type) {
    throw LFM3AudioError::invalidModel(name + " is " + coreml::dataTypeName(array.dataType()) +
                                       ", expected " + coreml::dataTypeName(type));
  }
}

}  // namespace drovan
