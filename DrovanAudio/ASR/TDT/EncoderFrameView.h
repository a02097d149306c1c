#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coreml/MLMultiArray.h"

namespace drovan {

// A checked, strided read view over one float32 encoder output, [1, hidden, time] or
// [1, time, hidden], from which single frames are copied.
class EncoderFrameView {
 public:
  // Throws ASRError.processingFailed on a bad rank, batch, width, length or element type.
  EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, int validLength,
                   int expectedHiddenSize);

  // Copies the frame's hiddenSize values to `destination`, spaced `destinationStride` apart.
  void copyFrame(int index, float* destination, std::int64_t destinationStride) const;

  int hiddenSize = 0;
  int count = 0;
  std::shared_ptr<coreml::MLMultiArray> array;
  int timeAxis = 2;
  int hiddenAxis = 1;
  std::int64_t timeStride = 0;
  std::int64_t hiddenStride = 0;
  std::int64_t timeBaseOffset = 0;
  const float* basePointer = nullptr;
};

}  // namespace drovan
