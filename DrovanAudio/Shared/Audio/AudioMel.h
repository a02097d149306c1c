#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "accelerate/DFT.h"
#include "accelerate/FFT.h"

namespace drovan {

// The toolkit's shared log-mel front end: pre-emphasis, optional centre padding, a Hann
// window centred in each DFT frame, unscaled DFT power, a Slaney-normalised mel filterbank
// and a floored natural logarithm. One instance serves one caller at a time: the flat
// operations reuse the instance's scratch buffers.
class AudioMelSpectrogram {
 public:
  enum class PaddingMode { center, prePadded };
  enum class LogFloorMode { additive, clamped };

  static constexpr float defaultPreemph = 0.97f;

  struct Options {
    int sampleRate = 16000;
    int nMels = 128;
    int nFFT = 512;
    int hopLength = 160;
    int winLength = 400;
    float preemph = defaultPreemph;
    int padTo = 1;
    float logFloor = 5.9604645e-08f;  // 2^-24
    LogFloorMode logFloorMode = LogFloorMode::additive;
    bool windowPeriodic = false;
    std::optional<std::vector<float>> window;      // winLength values
    std::optional<std::vector<float>> filterbank;  // nMels × (nFFT/2 + 1), row-major
  };

  struct Result {  // compute(): batch × nMels × frames
    std::vector<std::vector<std::vector<float>>> mel;
    int melLength = 0;
  };
  struct FlatResult {
    std::vector<float> mel;
    int melLength = 0;
    int numFrames = 0;
  };

  // Throws std::invalid_argument when a given window or filterbank has the wrong size, the
  // hop is below 1 or the window is longer than the DFT.
  AudioMelSpectrogram();
  explicit AudioMelSpectrogram(Options options);

  // Simple path without pre-emphasis or padding; band-major, one batch entry.
  Result compute(std::span<const float> audio) const;
  // Centre-padded, pre-emphasised; mel-major: band m of frame i at [m × numFrames + i].
  FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);
  // Frame-major: band m of frame i at [i × nMels + m].
  FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                   PaddingMode paddingMode = PaddingMode::center,
                                   std::optional<int> expectedFrameCount = std::nullopt);
  // Frames firstFrame … firstFrame + frameCount − 1 of computeFlatTransposed(audio,
  // lastAudioSample, paddingMode), value for value, without computing the others: a long
  // recording is read in pieces of bounded size. melLength and numFrames are frameCount.
  FlatResult computeFlatTransposedFrames(std::span<const float> audio, float lastAudioSample,
                                         PaddingMode paddingMode, long firstFrame, long frameCount);
  // The frames computeFlatTransposed gives `sampleCount` samples without an expected count
  // (none for no samples).
  long naturalFrameCount(std::size_t sampleCount, PaddingMode paddingMode) const;

  const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
  const std::vector<float>& getHannWindow() const { return hannWindow_; }
  int nFFT() const { return nFFT_; }
  int hopLength() const { return hopLength_; }
  int winLength() const { return winLength_; }
  int nMels() const { return nMels_; }
  int padTo() const { return padTo_; }

  static std::vector<float> makeHannWindow(int length, bool periodic);
  static std::vector<std::vector<float>> makeMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                           float fMin, float fMax);
  static float hzToMel(float hz);
  static float melToHz(float mel);

 private:
  FlatResult computeFlatImpl(std::span<const float> audio, float lastAudioSample, PaddingMode mode,
                             std::optional<int> expectedFrameCount, bool transposed);
  // Frames first … first + count − 1 into `output`: frame-major rows from its start when
  // transposed, else band m of frame i at [m × padded + i].
  void computeFrames(std::span<const float> audio, float lastAudioSample, PaddingMode mode,
                     long first, long count, bool transposed, long padded, float* output);
  // Power of `frame` into `power` (nFFT/2 + 1 values), using the given scratch.
  void powerSpectrum(const float* frame, float* power, float* re, float* im, float* reOut,
                     float* imOut) const;
  float logOf(float value) const;
  // mel[m] = Σ_k filterbank[m][k] · power[k], over each band's non-zero bins only.
  void applyFilterbank(const float* power, float* mel) const;

  int sampleRate_, nFFT_, hopLength_, winLength_;
  float fMin_ = 0, fMax_, preemph_, logFloor_;
  LogFloorMode logFloorMode_;
  float padValue_ = 0;
  int nMels_, padTo_;
  bool windowPeriodic_;
  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;
  // Each band's first and one-past-last non-zero bin: the filterbank is mostly zeros.
  std::vector<std::pair<int, int>> bandSpans_;
  accelerate::DFTSetupPtr fftSetup_;
  // Power-of-two lengths take the real radix-2 transform: same spectrum, half the work.
  accelerate::FFTSetupPtr realFFTSetup_;
  int log2n_ = 0;
  std::vector<float> realIn_, imagIn_, realOut_, imagOut_, powerSpec_, imagSq_, frame_;
  std::vector<float> melScratch_;
  std::vector<float> segment_;  // one frame's emphasised input samples
};

}  // namespace drovan
