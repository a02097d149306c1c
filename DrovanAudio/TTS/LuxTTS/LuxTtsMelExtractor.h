#pragma once

#include <cstddef>
#include <vector>

#include "accelerate/DFT.h"

namespace drovan {

// The log-mel spectrogram of a 24 kHz LuxTTS voice prompt: 100 bands per frame, one frame
// every 256 samples, from the magnitude of a 1 024-point transform of Hann-windowed frames
// centred on the samples of the reflected signal, floored at 1e-7 before the natural
// logarithm. The window and filterbank are computed once per process. extract() keeps no
// state between calls, so one extractor may serve several threads.
class LuxTtsMelExtractor {
 public:
  LuxTtsMelExtractor();

  // (sampleCount + 128) / 256: the frames a prompt of that length yields.
  static std::size_t frameCount(std::size_t sampleCount) noexcept;
  // frameCount(audio.size()) frames of nMels values, in time order; none below 128 samples.
  std::vector<std::vector<float>> extract(const std::vector<float>& audio) const;

  const int nFFT;
  const int hop;
  const int nMels;
  const int sampleRate;
  const std::vector<float> hannWindow;
  // nMels rows of nFFT / 2 + 1 transform bins, row-major.
  const std::vector<float> melFilterbankFlat;

 private:
  // Empty when the platform could not prepare the transform; extract() then yields nothing.
  accelerate::DFTSetupPtr fftSetup_;
};

}  // namespace drovan
