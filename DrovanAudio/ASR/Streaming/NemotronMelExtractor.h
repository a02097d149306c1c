#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace coreml {
class MLMultiArray;
}

namespace drovan {

class AudioMelSpectrogram;

// The log-mel front end of the Nemotron streaming models: 16 kHz samples to a float32
// [1, nMels, frames] array, (N + 112) / 160 + 1 frames for N samples (centre padding, FFT 512,
// window 400, hop 160, pre-emphasis 0.97, log of power + 2^-24).
//
// Copies share one spectrogram and its working buffers: one call at a time per extractor.
struct NemotronMelExtractor {
  explicit NemotronMelExtractor(std::int64_t nMels);

  // Throws only when the array cannot be made.
  std::shared_ptr<coreml::MLMultiArray> extract(std::span<const float> samples) const;

  std::shared_ptr<AudioMelSpectrogram> mel;
  std::int64_t nMels;
  std::int64_t hopLength = 160;
};

}  // namespace drovan
