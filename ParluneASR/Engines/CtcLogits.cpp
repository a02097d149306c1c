/*
 * Checks a model's logits output once, in the constructor, and then reads single values, whole
 * frames or the best token of a frame straight from the array's memory. The readers do no bounds
 * checks, so callers must stay within frames() and vocabularySize().
 */
#include "Engines/CtcLogits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "Engines/EngineError.h"
#include "Shared/ML/FeatureArrays.h"
#include "coreml/Float16.h"

namespace parlune {

CtcLogits::CtcLogits(std::shared_ptr<coreml::MLMultiArray> array, const std::string& model,
                     const std::string& output)
    : array_(std::move(array)) {
  const auto& shape = array_->shape();
  if (shape.size() != 3) {
    throw EngineError::badModelOutput(
        model, output, "has shape " + drovan::ml::shapeText(shape) + ", expected [1, T, V]");
  }
  const auto type = array_->dataType();
  if (type != coreml::MLMultiArrayDataType::float16 &&
      type != coreml::MLMultiArrayDataType::float32) {
    throw EngineError::badModelOutput(model, output, "holds neither float16 nor float32 values");
  }
  half_ = type == coreml::MLMultiArrayDataType::float16;
  base_ = static_cast<const unsigned char*>(array_->dataPointer());
  frames_ = shape[1];
  vocabularySize_ = shape[2];
  // Strides count elements, not bytes; at() multiplies by the element size. The first dimension is
  // not addressed, so reads come from its index 0.
  frameStride_ = array_->strides()[1];
  tokenStride_ = array_->strides()[2];
}

float CtcLogits::at(std::int64_t frame, std::int64_t token) const noexcept {
  const std::int64_t offset = frame * frameStride_ + token * tokenStride_;
  if (half_) {
    std::uint16_t bits;
    // Copying the bytes avoids reading through a pointer of another type or alignment.
    std::memcpy(&bits, base_ + offset * 2, sizeof bits);
    return coreml::halfToFloat(bits);
  }
  float value;
  std::memcpy(&value, base_ + offset * 4, sizeof value);
  return value;
}

void CtcLogits::row(std::int64_t frame, float* out) const noexcept {
  for (std::int64_t v = 0; v < vocabularySize_; ++v) out[v] = at(frame, v);
}

// Token 0 is read before the loop, so the vocabulary must not be empty.
std::int64_t CtcLogits::argmax(std::int64_t frame) const noexcept {
  std::int64_t best = 0;
  float bestValue = at(frame, 0);
  for (std::int64_t v = 1; v < vocabularySize_; ++v) {
    const float value = at(frame, v);
    if (value > bestValue) {
      bestValue = value;
      best = v;
    }
  }
  return best;
}

std::int64_t frameCountValue(const coreml::MLMultiArray& array, const std::string& model,
                             const std::string& output) {
  if (array.count() < 1) throw EngineError::badModelOutput(model, output, "is empty");
  const double value = array.number(0);
  // Must precede the clamp, which would let a NaN through to an undefined integer conversion.
  // Fractions are cut: 12.9 becomes 12, and -3.7 becomes -1 through the clamp.
  if (std::isnan(value)) throw EngineError::badModelOutput(model, output, "is not a number");
  // Clamped before the conversion: a float output may hold any value.
  return static_cast<std::int64_t>(std::clamp(value, -1.0, 1099511627776.0));
}

}  // namespace parlune
