#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coreml/MLFeatureProvider.h"
#include "coreml/MLMultiArray.h"

namespace parlune {

// Read access to a [1, T, V] logits output of float16 or float32 values, addressed through
// the array's own strides (a padded output reads like a dense one).
class CtcLogits {
 public:
  // Throws EngineError (naming `model` and `output`) unless the array has rank 3 and holds
  // float16 or float32 values.
  CtcLogits(std::shared_ptr<coreml::MLMultiArray> array, const std::string& model,
            const std::string& output);

  std::int64_t frames() const noexcept { return frames_; }
  std::int64_t vocabularySize() const noexcept { return vocabularySize_; }

  float at(std::int64_t frame, std::int64_t token) const noexcept;
  // The V values of one frame.
  void row(std::int64_t frame, float* out) const noexcept;
  // First index of the largest value of the frame (a later equal value does not replace it).
  std::int64_t argmax(std::int64_t frame) const noexcept;

 private:
  std::shared_ptr<coreml::MLMultiArray> array_;
  const unsigned char* base_ = nullptr;
  bool half_ = false;
  std::int64_t frames_ = 0;
  std::int64_t vocabularySize_ = 0;
  std::int64_t frameStride_ = 0;
  std::int64_t tokenStride_ = 0;
};

// Element 0 of a frame-count output as an integer clamped to [-1, 2^40]; throws EngineError
// when the array is empty or the value is not a number.
std::int64_t frameCountValue(const coreml::MLMultiArray& array, const std::string& model,
                             const std::string& output);

}  // namespace parlune
