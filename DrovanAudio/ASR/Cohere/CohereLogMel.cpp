/*
 * Turns audio samples into log-mel features normalized per mel row, then fits them to a fixed
 * frame count. The constructor prepares everything that depends only on the configuration: FFT
 * size and setup, window, filterbank and each filter's nonzero span. compute() reads that state
 * without changing it and keeps its working buffers local, taking the signal through pre-emphasis,
 * windowing, FFT, mel weighting, logarithm and normalization. padOrTruncate() is a separate step
 * that takes the matrix and valid frame count compute() returns.
 */
#include "ASR/Cohere/CohereLogMel.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "ASR/Cohere/CohereAsrError.h"

namespace drovan {
namespace {

// The Slaney mel scale: linear below 1000 Hz and logarithmic above, the two parts meeting at 15
// mel. 500 Hz gives 7.5 and 2000 Hz about 25.08. melToHz is the inverse and must keep the same
// constants.
double hzToMel(double hz) {
  return hz < 1000.0 ? hz / 66.666664 : 15.0 + std::log(hz / 1000.0) / 0.068751775;
}

double melToHz(double mel) {
  return mel < 15.0 ? mel * 66.666664 : 1000.0 * std::exp((mel - 15.0) * 0.068751775);
}

// Builds triangular filters from nMels + 2 points spaced evenly in mel. Filter m rises from point
// m to point m + 1 and falls to point m + 2, so neighbouring triangles overlap.
std::vector<std::vector<float>> slaneyFilterbank(int sampleRate, int nFFT, int nMels, float fMin,
                                                 float fMax) {
  const int bins = nFFT / 2 + 1;
  std::vector<float> binHz(static_cast<std::size_t>(bins));
  for (int k = 0; k < bins; ++k) {
    binHz[static_cast<std::size_t>(k)] =
        static_cast<float>(k) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
  }
  const double melLow = hzToMel(fMin), melHigh = hzToMel(fMax);
  std::vector<double> points(static_cast<std::size_t>(nMels) + 2);
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = melToHz(melLow + static_cast<double>(i) * (melHigh - melLow) / (nMels + 1));
  }
  std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels),
                                       std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
  for (int m = 0; m < nMels; ++m) {
    const double lower = points[m], centre = points[m + 1], upper = points[m + 2];
    auto& row = bank[static_cast<std::size_t>(m)];
    for (int k = 0; k < bins; ++k) {
      const double f = binHz[static_cast<std::size_t>(k)];
      if (f < lower || f > upper) continue;
      // The 1e-10 floor prevents a division by zero when two neighbouring points coincide.
      row[static_cast<std::size_t>(k)] =
          static_cast<float>(f <= centre ? (f - lower) / std::max(centre - lower, 1e-10)
                                         : (upper - f) / std::max(upper - centre, 1e-10));
    }
    // Scaling by 2 / width gives each triangle unit area in Hz, so wide high-frequency filters do
    // not outweigh narrow ones. A filter 100 Hz wide is scaled by 0.02.
    const double norm = upper - lower <= 1e-10 ? 2e10 : 2.0 / (upper - lower);
    for (auto& w : row) w = static_cast<float>(w * norm);
  }
  return bank;
}

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
  // The hop is a divisor in the frame counts, and winLength - 1 is a divisor in the window
  // formula, so a one-sample window has to be refused.
  if (config_.hopLength < 1 || config_.winLength < 2 || config_.nMels < 1) {
    throw CohereAsrError::invalidInput(
        "mel spectrogram needs hopLength >= 1, winLength >= 2 and nMels >= 1 (hopLength " +
        std::to_string(config_.hopLength) + ", winLength " + std::to_string(config_.winLength) +
        ", nMels " + std::to_string(config_.nMels) + ")");
  }
  // The size and its exponent advance together, since the radix-2 setup and the transform take
  // log2n_ while the buffers are sized by nFFT_.
  while (nFFT_ < config_.winLength) {
    nFFT_ *= 2;
    ++log2n_;
  }
  fftSetup_.reset(accelerate::vDSP_create_fftsetup(static_cast<accelerate::vDSP_Length>(log2n_),
                                                   accelerate::FFT_RADIX2));
  if (!fftSetup_) {
    throw CohereAsrError::invalidInput("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
  }
  const int win = config_.winLength;
  paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
  // A symmetric Hann window is centred in the FFT frame with zeros on both sides. A 400-sample
  // window in a 512-point frame starts at offset 56.
  const int offset = (nFFT_ - win) / 2;
  for (int i = 0; i < win; ++i) {
    paddedWindow_[static_cast<std::size_t>(offset + i)] = static_cast<float>(
        0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / static_cast<double>(win - 1))));
  }
  melFilter_ =
      slaneyFilterbank(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
  // Records the half-open range of nonzero weights so compute() can skip the rest of the row. A
  // filter that touches no bin gets an empty range and contributes zero energy.
  for (const auto& row : melFilter_) {
    int first = 0, last = static_cast<int>(row.size());
    while (first < last && row[static_cast<std::size_t>(first)] == 0.0f) ++first;
    while (last > first && row[static_cast<std::size_t>(last - 1)] == 0.0f) --last;
    filterSpan_.emplace_back(first, last);
  }
}

// Whole hops contained in the audio: 16000 samples at hop 160 give 100. compute() produces one
// frame more than this because of its centre padding.
std::int64_t CohereMelSpectrogram::validFrameCount(std::int64_t samples) const noexcept {
  return std::max<std::int64_t>(0, samples) / config_.hopLength;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
  const auto n = static_cast<std::int64_t>(audio.size());
  const std::int64_t hop = config_.hopLength;
  const std::int64_t pad = nFFT_ / 2;
  const int bins = nFFT_ / 2 + 1;
  const int half = nFFT_ / 2;

  // Pre-emphasized signal inside its centre padding.
  std::vector<float> padded(static_cast<std::size_t>(n + 2 * pad), 0.0f);
  float* signal = padded.data() + pad;
  std::copy(audio.begin(), audio.end(), signal);
  // The first sample has no predecessor and stays as copied. Differences are taken from the
  // untouched input, not from values already filtered.
  if (config_.preemph != 0.0f && n >= 2) {
    for (std::int64_t i = n - 1; i >= 1; --i) signal[i] = audio[i] - config_.preemph * audio[i - 1];
  }
  const auto total = static_cast<std::int64_t>(padded.size());
  // The padding adds exactly nFFT_ samples, so this equals n / hop + 1. Empty audio still yields
  // one frame, which is zeroed at the end because no frame is valid.
  const std::int64_t frames = (total - nFFT_) / hop + 1;

  Output output;
  output.mel.assign(static_cast<std::size_t>(config_.nMels),
                    std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
  std::vector<float> frame(static_cast<std::size_t>(nFFT_)), re(half), im(half),
      spectrum(static_cast<std::size_t>(bins));
  const bool power = config_.magPower == 2.0f;
  for (std::int64_t t = 0; t < frames; ++t) {
    const float* start = padded.data() + t * hop;
    for (int j = 0; j < nFFT_; ++j) frame[j] = start[j] * paddedWindow_[j];
    // vDSP's real transform expects its input in split form, with even-indexed samples in the real
    // part and odd-indexed ones in the imaginary part.
    for (int k = 0; k < half; ++k) {
      re[k] = frame[2 * k];
      im[k] = frame[2 * k + 1];
    }
    accelerate::DSPSplitComplex packed{re.data(), im.data()};
    accelerate::vDSP_fft_zrip(fftSetup_.get(), &packed, 1,
                              static_cast<accelerate::vDSP_Length>(log2n_),
                              accelerate::FFT_FORWARD);
    // The packed transform is twice the DFT: DC in re[0], Nyquist in im[0].
    const auto magnitude = [&](double real, double imag) {
      const double squared = real * real + imag * imag;
      return static_cast<float>(power ? squared : std::pow(std::sqrt(squared), config_.magPower));
    };
    // DC and Nyquist have no imaginary part and share slot 0 of the packed result, so they are
    // unpacked separately and the loop starts at 1. The factor 0.5 undoes the doubling.
    spectrum[0] = magnitude(0.5 * re[0], 0.0);
    spectrum[half] = magnitude(0.5 * im[0], 0.0);
    for (int k = 1; k < half; ++k) spectrum[k] = magnitude(0.5 * re[k], 0.5 * im[k]);
    for (int m = 0; m < config_.nMels; ++m) {
      const auto& weights = melFilter_[static_cast<std::size_t>(m)];
      const auto [first, last] = filterSpan_[static_cast<std::size_t>(m)];
      double energy = 0.0;
      for (int k = first; k < last; ++k) energy += static_cast<double>(weights[k]) * spectrum[k];
      // The guard is added before the logarithm, so a filter with zero energy gives
      // log(logZeroGuard) instead of the logarithm of zero.
      output.mel[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] =
          std::log(static_cast<float>(energy) + config_.logZeroGuard);
    }
  }

  const std::int64_t valid = std::min(validFrameCount(n), frames);
  output.validFrames = validFrameCount(n);
  for (auto& row : output.mel) {
    // Mean and deviation cover the valid frames only. The sample deviation divides by valid - 1
    // and so needs two frames; a single valid frame keeps its raw log value.
    if (valid > 1) {
      double sum = 0.0;
      for (std::int64_t t = 0; t < valid; ++t) sum += row[t];
      const double mean = sum / static_cast<double>(valid);
      double squares = 0.0;
      for (std::int64_t t = 0; t < valid; ++t) squares += (row[t] - mean) * (row[t] - mean);
      double deviation = std::sqrt(squares / static_cast<double>(valid - 1));
      if (!std::isfinite(deviation)) deviation = 0.0;
      // The epsilon keeps the divisor above zero for a constant row when it is positive, so such a
      // row becomes zeros.
      const double scale = deviation + config_.cmvnEpsilon;
      for (std::int64_t t = 0; t < valid; ++t) {
        row[t] = static_cast<float>((row[t] - mean) / scale);
      }
    }
    // Frames past the valid count are cleared after normalization, including the extra one from
    // centre padding: index 100 for 16000 samples at hop 160.
    std::fill(row.begin() + std::max<std::int64_t>(0, valid), row.end(), 0.0f);
  }
  return output;
}

// Brings every row to fixedFrames and reports how many of those frames hold real audio. With 101
// frames, 100 valid and a target of 3500, 3399 zeros are added and the length is 100; with 3999
// valid frames the rows are cut and the length is 3500.
CohereMelSpectrogram::Padded CohereMelSpectrogram::padOrTruncate(
    std::vector<std::vector<float>> mel, std::int64_t validFrames, std::int64_t fixedFrames) {
  if (mel.empty()) return {std::move(mel), 0};
  const std::int64_t featureLength = std::min(fixedFrames, validFrames);
  // The first row's width stands for all rows, which holds for the equally long rows compute()
  // builds.
  const auto width = static_cast<std::int64_t>(mel.front().size());
  const auto fixed = static_cast<std::size_t>(std::max<std::int64_t>(0, fixedFrames));
  if (width != fixedFrames) {
    for (auto& row : mel) {
      if (fixedFrames < width) {
        row.resize(std::min(row.size(), fixed));
      } else {
        row.resize(row.size() + (fixed - static_cast<std::size_t>(width)), 0.0f);
      }
    }
  }
  return {std::move(mel), featureLength};
}

}  // namespace drovan
