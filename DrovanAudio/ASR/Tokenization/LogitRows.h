#pragma once

#include <vector>

#include "coreml/MLMultiArray.h"

namespace drovan {

// Row access to [1, F, V] logits of 32-bit or 16-bit floats; rows are `stride` of the
// middle dimension apart. Shared by SenseVoice's CTC decoding and Paraformer's decoder.
struct LogitRows {
  LogitRows() = delete;

  // Index of the largest value in each of the first `frames` rows (lowest index on ties).
  // `frames` is clamped to the rows the array holds.
  static std::vector<int> argmax(const coreml::MLMultiArray& logits, int frames);
  // The V values of each of the first min(F, count) rows.
  static std::vector<std::vector<float>> leading(const coreml::MLMultiArray& logits, int count);
};

}  // namespace drovan
