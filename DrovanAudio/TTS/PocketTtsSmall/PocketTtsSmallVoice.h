#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drovan {

// A compact pack's voice as the key/value cache its prompt left behind: per transformer
// layer promptLength × numKvHeads × headDim keys and as many values, in [position][head][dim]
// order.
struct PocketTtsSmallVoice {
  std::string name;  // without "/"
  std::vector<std::vector<float>> kLayers;
  std::vector<std::vector<float>> vLayers;
  std::int64_t promptLength = 0;
};

}  // namespace drovan
