/*
 * Reads single frames out of an encoder output whose axes may come in either order. The
 * constructor does the layout checks once and stores strides and a base pointer; copyFrame then
 * needs only pointer arithmetic, plus its own checks on index and strides. The raw base pointer
 * stays valid because the view shares ownership of the array.
 */
#include "ASR/TDT/EncoderFrameView.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ASR/Types/ASRError.h"
#include "Shared/ML/FeatureArrays.h"

namespace drovan {

namespace {
bool fitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}
}  // namespace

EncoderFrameView::EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput,
                                   int validLength, int expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(std::move(encoderOutput)) {
  const auto& shape = array->shape();
  if (shape.size() != 3)
    throw ASRError::processingFailed("Invalid encoder output shape: " + ml::shapeText(shape));
  if (shape[0] != 1)
    throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  // Axis 1 is tried first, so an output whose last two dimensions both equal the hidden size is
  // read as [1, hidden, time].
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + ml::shapeText(shape) +
                                     ", expected " + std::to_string(expectedHiddenSize));
  }
  timeStride = array->strides()[timeAxis];
  hiddenStride = array->strides()[hiddenAxis];
  // Frames past validLength are out of reach even when the array holds them: 188 stored frames
  // with a valid length of 120 give a count of 120.
  count = static_cast<int>(std::min<std::int64_t>(shape[timeAxis], validLength));
  if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (array->dataType() != coreml::MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     std::to_string(static_cast<long>(array->dataType())));
  basePointer = static_cast<const float*>(array->dataPointer());
  // A negative time stride would address frames backwards from the last one.
  timeBaseOffset = timeStride < 0 ? -timeStride * (shape[timeAxis] - 1) : 0;
}

void EncoderFrameView::copyFrame(int index, float* destination,
                                 std::int64_t destinationStride) const {
  if (index < 0 || index >= count)
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  // In a contiguous [1, hidden, time] array the time stride is 1 and the hidden stride is the
  // number of stored frames, so frame 3 starts three floats in and its values lie a whole row
  // apart.
  const float* frame = basePointer + static_cast<std::int64_t>(index) * timeStride + timeBaseOffset;
  if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  if (!fitsInt32(hiddenSize))
    throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (!fitsInt32(hiddenStride))
    throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (!fitsInt32(destinationStride))
    throw ASRError::processingFailed("Destination stride exceeds supported range");
  // Values adjacent on both sides go over in one block; memmove also allows the two ranges to
  // overlap, and a frame copied onto itself is skipped.
  if (hiddenStride == 1 && destinationStride == 1) {
    if (destination != frame)
      std::memmove(destination, frame, static_cast<std::size_t>(hiddenSize) * sizeof(float));
    return;
  }
  for (int i = 0; i < hiddenSize; ++i) destination[i * destinationStride] = frame[i * hiddenStride];
}

}  // namespace drovan
