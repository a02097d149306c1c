#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace accelerate {
struct vDSP_DFT_SetupStruct;
}

namespace drovan {

// The normalized log-mel spectrogram of a 24 kHz reference recording, as the StyleTTS2
// reference encoder takes it: a centred, reflected STFT with a Hann window inside a longer
// transform, power spectrum, HTK triangular bands laid out for `filterSampleRate`, then
// (ln(logEpsilon + v) − mean) / std. The extractor is immutable and may be shared.
class StyleTTS2MelExtractor {
 public:
  struct Result {
    std::vector<float> mel;  // band-major: band m, frame t at m · frames + t
    std::int64_t frames = 0;
  };

  StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                        float mean, float std, float logEpsilon);
  // The engine's extractor (2048 / 1200 / 300, 80 bands for 16 kHz, −4 / 4 / 1e-5).
  StyleTTS2MelExtractor();
  ~StyleTTS2MelExtractor();
  StyleTTS2MelExtractor(const StyleTTS2MelExtractor&) = delete;
  StyleTTS2MelExtractor& operator=(const StyleTTS2MelExtractor&) = delete;

  Result compute(const std::vector<float>& audio) const;

  int nFFT() const noexcept { return nFFT_; }
  int nMels() const noexcept { return nMels_; }
  int nFreqBins() const noexcept { return nFreqBins_; }
  const std::vector<float>& window() const noexcept { return window_; }
  const std::vector<float>& melFilterbankFlat() const noexcept { return filterbank_; }

 private:
  struct SetupDeleter {
    void operator()(accelerate::vDSP_DFT_SetupStruct* setup) const;
  };

  int nFFT_;
  int winLength_;
  int hopLength_;
  int nMels_;
  float mean_;
  float std_;
  float logEps_;
  int nFreqBins_;
  std::vector<float> window_;
  std::vector<float> filterbank_;
  std::unique_ptr<accelerate::vDSP_DFT_SetupStruct, SetupDeleter> setup_;
};

}  // namespace drovan
