/*
 * Copies Core ML output arrays into plain float or int32 values and builds small arrays of the
 * same kind. The readers test the element type first, then the shape or count where they depend on
 * it, and report a mismatch as ASRError::processingFailed with the output's name before touching
 * the data.
 */
#include "ASR/Streaming/StreamingArrays.h"

#include "ASR/Types/ASRError.h"
#include "Shared/ML/FeatureArrays.h"
#include "coreml/MLMultiArray.h"

namespace drovan::streaming {

using coreml::MLMultiArrayDataType;

// Gathers one column out of the channel-by-channel values: with 2 channels and 3 frames, frame 1
// reads values[1] and values[4]. The frame must lie in 0 to frames - 1.
std::shared_ptr<coreml::MLMultiArray> ChannelFrames::frameArray(std::int64_t frame) const {
  auto array = coreml::MLMultiArray::make({1, channels, 1}, MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(array->dataPointer());
  for (std::int64_t c = 0; c < channels; ++c) out[c] = at(c, frame);
  return array;
}

void requireFloatType(const coreml::MLMultiArray& array, const std::string& name) {
  const auto type = array.dataType();
  if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
    throw ASRError::processingFailed("Model output \"" + name + "\" has element type " +
                                     coreml::dataTypeName(type) + "; expected float32 or float16");
  }
}

ChannelFrames channelFrames(const coreml::MLMultiArray& array, const std::string& name) {
  requireFloatType(array, name);
  const auto& shape = array.shape();
  // The rank is tested first because shape[0] exists only in a non-empty shape; the reads of
  // shape[1] and shape[2] below rely on it too.
  if (shape.size() != 3 || shape[0] != 1) {
    throw ASRError::processingFailed("Model output \"" + name + "\" has shape " +
                                     ml::shapeText(shape) + "; expected [1, channels, frames]");
  }
  ChannelFrames result;
  result.channels = shape[1];
  result.frames = shape[2];
  result.values = array.toFloats();
  return result;
}

std::vector<float> floatValues(const coreml::MLMultiArray& array, const std::string& name) {
  requireFloatType(array, name);
  return array.toFloats();
}

std::int32_t firstInt32(const coreml::MLMultiArray& array, const std::string& name) {
  if (array.dataType() != MLMultiArrayDataType::int32) {
    throw ASRError::processingFailed("Model output \"" + name + "\" has element type " +
                                     coreml::dataTypeName(array.dataType()) + "; expected int32");
  }
  if (array.count() == 0)
    throw ASRError::processingFailed("Model output \"" + name + "\" is empty");
  // The cast relies on the type check above, and element 0 exists only because of the count check.
  return static_cast<const std::int32_t*>(array.dataPointer())[array.storageOffset(0)];
}

std::shared_ptr<coreml::MLMultiArray> int32Array(const std::vector<std::int64_t>& shape,
                                                 std::int32_t value) {
  auto array = coreml::MLMultiArray::make(shape, MLMultiArrayDataType::int32);
  auto* out = static_cast<std::int32_t*>(array->dataPointer());
  // Writes every element, so the contents do not depend on what make leaves in the buffer.
  for (std::int64_t i = 0; i < array->count(); ++i) out[i] = value;
  return array;
}

}  // namespace drovan::streaming
