#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace coreml {
class MLMultiArray;
}

namespace drovan {

class AudioMelSpectrogram;

// The log-mel front end of the unified encoders: one fixed-length window of 16 kHz samples
// (real audio first, zeros after) to a per-bin normalized float32 [1, nMels, totalFrames]
// "mel" array and an int32 [1] "mel_length" holding the frames of real audio. FFT 512,
// window 400 (symmetric Hann), hop 160, pre-emphasis 0.97, log of power + 2^-24, centre
// padding.
//
// Copies share one spectrogram and its working buffers: one call at a time per extractor.
struct UnifiedMelExtractor {
  struct Features {
    std::shared_ptr<coreml::MLMultiArray> mel;
    std::shared_ptr<coreml::MLMultiArray> melLength;
  };

  UnifiedMelExtractor(std::int64_t nMels, std::int64_t windowSamples);

  // `window` must hold exactly `windowSamples` samples (ASRError.processingFailed otherwise);
  // `validSamples` beyond the window counts as the whole window, below 0 as 0.
  Features extract(std::span<const float> window, std::int64_t validSamples) const;

  std::shared_ptr<AudioMelSpectrogram> mel;
  std::int64_t nMels;
  std::int64_t hopLength = 160;
  std::int64_t windowSamples;
  std::int64_t totalFrames;
};

// Normalizes every mel bin over its first `validFrames` frames to zero mean and unit
// (unbiased) standard deviation, 1e-5 added to the deviation, and zeroes the later frames.
// `frameMajor` holds totalFrames x nMels values; `binMajor` receives nMels x totalFrames.
// No valid frame: all zeros. One valid frame: the divisor of the variance is 1.
void normalizeMelBins(std::span<const float> frameMajor, std::int64_t totalFrames,
                      std::int64_t nMels, std::int64_t validFrames, std::span<float> binMajor);

}  // namespace drovan
