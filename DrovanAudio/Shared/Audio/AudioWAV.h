#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace drovan {

// Writes mono float samples as a complete 16-bit PCM WAVE file image.
struct AudioWAV {
  // With `normalize`, samples are first divided by the peak (when it is above 0). Values are
  // clipped to [-1, 1] and scaled by 32767, so the range written is -32767...32767.
  static std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate,
                                        bool normalize);
  // The same image, not normalized, from samples that come in pieces, in order. `written(i)`
  // is called once piece i is in the image, so that its owner can let it go: long audio then
  // needs its samples and the image, never a joined copy of the samples as well.
  static std::vector<std::uint8_t> data(std::span<const std::span<const float>> pieces,
                                        double sampleRate,
                                        const std::function<void(std::size_t)>& written = {});
  // The image's 16-bit values of these samples, not normalized (half the samples' size), so a
  // producer of long audio can keep each piece in that form while later pieces are made.
  static std::vector<std::int16_t> pcm16(std::span<const float> samples);
  // The image of pcm16 pieces, in order, with `written(i)` as for data().
  static std::vector<std::uint8_t> dataFromPcm16(
      std::span<const std::span<const std::int16_t>> pieces, double sampleRate,
      const std::function<void(std::size_t)>& written = {});
};

}  // namespace drovan
