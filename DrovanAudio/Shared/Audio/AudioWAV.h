#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace drovan {

// Writes mono float samples as a complete 16-bit PCM WAVE file image.
struct AudioWAV {
  // With `normalize`, samples are first divided by the peak (when it is above 0). Values are
  // clipped to [-1, 1] and scaled by 32767, so the range written is -32767...32767.
  static std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate,
                                        bool normalize);
};

}  // namespace drovan
