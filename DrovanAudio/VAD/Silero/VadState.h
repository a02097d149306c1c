#pragma once

#include <vector>

namespace drovan {

// The recurrent state carried from one chunk to the next.
struct VadState {
  static constexpr int contextLength = 64;
  static constexpr int stateSize = 128;

  std::vector<float> hiddenState;
  std::vector<float> cellState;
  // The last 64 samples of the previous chunk, after it was brought to 4096 samples.
  std::vector<float> context;

  VadState(std::vector<float> hiddenState, std::vector<float> cellState, std::vector<float> context)
      : hiddenState(std::move(hiddenState)),
        cellState(std::move(cellState)),
        context(std::move(context)) {}

  static VadState initial() {
    return VadState(std::vector<float>(stateSize, 0.0f), std::vector<float>(stateSize, 0.0f),
                    std::vector<float>(contextLength, 0.0f));
  }
};

}  // namespace drovan
