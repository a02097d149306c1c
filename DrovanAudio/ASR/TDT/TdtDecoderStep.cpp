/*
 * Moves one prediction-network projection into the fixed layout the joint network reads. The
 * projection is validated first, then the destination is checked or created, and only then are
 * values written, so a rejected call leaves an existing destination untouched. Both sides are
 * addressed through their strides, which lets padded and contiguous arrays be mixed.
 */
#include "ASR/TDT/TdtDecoderStep.h"

#include <limits>
#include <string>

#include "ASR/TDT/EncoderFrameView.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ML/ANEMemoryUtils.h"
#include "Shared/ML/FeatureArrays.h"

namespace drovan {

namespace {
constexpr int kWidth = 640;
bool fitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}
}  // namespace

std::shared_ptr<coreml::MLMultiArray> prepareDecoderStep(
    const coreml::MLMultiArray& projection, std::shared_ptr<coreml::MLMultiArray> destination) {
  const auto& shape = projection.shape();
  if (shape.size() != 3)
    throw ASRError::processingFailed("Invalid decoder projection rank: " + ml::shapeText(shape));
  if (shape[0] != 1)
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " +
                                     std::to_string(shape[0]));
  if (projection.dataType() != coreml::MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     std::to_string(static_cast<long>(projection.dataType())));
  int hiddenAxis;
  // The last axis wins when both are 640 wide; such a [1, 640, 640] array is then refused below,
  // because its time axis is not 1.
  if (shape[2] == kWidth)
    hiddenAxis = 2;
  else if (shape[1] == kWidth)
    hiddenAxis = 1;
  else
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                     ml::shapeText(shape));
  int timeAxis = hiddenAxis == 2 ? 1 : 2;
  if (shape[timeAxis] != 1)
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " +
                                     ml::shapeText(shape));
  // A caller's buffer must match exactly, since the loop below writes 640 values without further
  // checks. The error names the shape found, for example 1x512x1.
  if (destination) {
    const auto& d = destination->shape();
    if (destination->dataType() != coreml::MLMultiArrayDataType::float32 || d.size() != 3 ||
        d[0] != 1 || d[1] != kWidth || d[2] != 1) {
      std::string dims;
      for (std::size_t i = 0; i < d.size(); ++i) {
        if (i) dims += 'x';
        dims += std::to_string(d[i]);
      }
      throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + dims);
    }
  } else {
    destination = ANEMemoryUtils::createAlignedArray({1, kWidth, 1},
                                                     coreml::MLMultiArrayDataType::float32, true);
  }
  // Strides are counted in elements, not bytes. With a source stride of 1 and a destination stride
  // of 16, the value at src[2] goes to dst[32].
  std::int64_t sourceStride = projection.strides()[hiddenAxis];
  std::int64_t destinationStride = destination->strides()[1];
  if (!fitsInt32(destinationStride))
    throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  if (!fitsInt32(sourceStride))
    throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  const float* src = static_cast<const float*>(projection.dataPointer());
  float* dst = static_cast<float*>(destination->dataPointer());
  for (int i = 0; i < kWidth; ++i) dst[i * destinationStride] = src[i * sourceStride];
  return destination;
}

}  // namespace drovan
