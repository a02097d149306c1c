#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "accelerate/FFT.h"

namespace drovan {

// Normalized log-mel features of the Cohere encoder: pre-emphasis, centred framing with zero
// padding, a Hann window inside a power-of-two FFT, |X|^magPower, a Slaney-scale
// area-normalized filterbank, ln(energy + guard) and per-channel mean and variance
// normalization over the frames that carry audio.
//
// Immutable after construction; compute() keeps its buffers to itself, so one instance
// serves any number of threads. The construction refuses configurations it cannot run
// (CohereAsrError.invalidInput); nothing else throws.
class CohereMelSpectrogram {
 public:
  struct Config {
    int sampleRate;
    int winLength;
    int hopLength;
    int nMels;
    float fMin;
    float fMax;
    float preemph;  // 0: no pre-emphasis
    float magPower;
    float logZeroGuard;
    float cmvnEpsilon;
  };

  struct Output {
    // nMels rows, one value per frame.
    std::vector<std::vector<float>> mel;
    std::int64_t validFrames = 0;
  };

  // Throws CohereAsrError.invalidInput for a hopLength below 1, a winLength below 2, an
  // nMels below 1 or a window too long for the FFT.
  explicit CohereMelSpectrogram(Config config);

  const Config& config() const noexcept { return config_; }
  int nFFT() const noexcept { return nFFT_; }

  Output compute(std::span<const float> audio) const;
  // max(0, samples) / hopLength.
  std::int64_t validFrameCount(std::int64_t samples) const noexcept;

  struct Padded {
    std::vector<std::vector<float>> mel;
    std::int64_t featureLength = 0;
  };
  // Every row cut or zero-padded to `fixedFrames` values (by the first row's length);
  // featureLength = min(fixedFrames, validFrames), 0 without rows.
  static Padded padOrTruncate(std::vector<std::vector<float>> mel, std::int64_t validFrames,
                              std::int64_t fixedFrames);

  // Filterbank rows (nMels × (nFFT / 2 + 1)), for tests.
  const std::vector<std::vector<float>>& melFilter() const noexcept { return melFilter_; }
  const std::vector<float>& paddedWindow() const noexcept { return paddedWindow_; }

 private:
  Config config_;
  int nFFT_ = 1;
  int log2n_ = 0;
  std::vector<float> paddedWindow_;
  std::vector<std::vector<float>> melFilter_;
  // Per row, the first and one-past-last bin with a non-zero weight.
  std::vector<std::pair<int, int>> filterSpan_;
  accelerate::FFTSetupPtr fftSetup_;
};

}  // namespace drovan
