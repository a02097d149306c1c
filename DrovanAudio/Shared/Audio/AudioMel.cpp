/*
 * Turns mono samples into log-mel frames. The constructor checks sizes and prepares what the
 * frames share: the window, the filterbank with its non-zero spans, the transform setups and the
 * scratch buffers. Each frame is then windowed and passed through powerSpectrum, applyFilterbank
 * and logOf, in that order. compute does this with local buffers, while the flat operations end in
 * computeFrames, which works in the member scratch and so must not run twice at once on one
 * instance.
 */
#include "Shared/Audio/AudioMel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "accelerate/Types.h"
#include "accelerate/VectorOps.h"

namespace drovan {
namespace {

constexpr float kFSp = 66.666664f;  // 200/3 Hz per mel
// The scale is linear below this frequency and logarithmic from it on; kMinLogMel is 1000 / kFSp
// in float, so the two pieces meet without a jump.
constexpr float kMinLogHz = 1000.0f;
constexpr float kMinLogMel = 15.000001f;
constexpr float kLogStep = 0.068751775f;  // ln(6.4) / 27

}  // namespace

AudioMelSpectrogram::AudioMelSpectrogram() : AudioMelSpectrogram(Options{}) {}

// A padTo below 2 becomes 1, which turns the later rounding of frame counts into a no-op and keeps
// its divisor above zero. The size checks come before the buffers are built, because the frame
// loops index by these sizes without checking again.
AudioMelSpectrogram::AudioMelSpectrogram(Options o)
    : sampleRate_(o.sampleRate),
      nFFT_(o.nFFT),
      hopLength_(o.hopLength),
      winLength_(o.winLength),
      fMax_(static_cast<float>(o.sampleRate) * 0.5f),
      preemph_(o.preemph),
      logFloor_(o.logFloor),
      logFloorMode_(o.logFloorMode),
      nMels_(o.nMels),
      padTo_(o.padTo < 2 ? 1 : o.padTo),
      windowPeriodic_(o.windowPeriodic) {
  if (nFFT_ < 2) throw std::invalid_argument("mel spectrogram: nFFT must be at least 2");
  if (hopLength_ < 1) throw std::invalid_argument("mel spectrogram: hopLength must be at least 1");
  if (winLength_ < 1 || winLength_ > nFFT_)
    throw std::invalid_argument("mel spectrogram: winLength must be in 1...nFFT");
  if (nMels_ < 1) throw std::invalid_argument("mel spectrogram: nMels must be at least 1");
  const int bins = nFFT_ / 2 + 1;
  if (o.window) {
    if (static_cast<int>(o.window->size()) != winLength_)
      throw std::invalid_argument("mel spectrogram: window must have winLength values");
    hannWindow_ = std::move(*o.window);
  } else {
    hannWindow_ = makeHannWindow(winLength_, windowPeriodic_);
  }
  if (o.filterbank) {
    if (o.filterbank->size() != static_cast<std::size_t>(nMels_) * bins)
      throw std::invalid_argument(
          "mel spectrogram: filterbank must have nMels × (nFFT/2 + 1) values");
    for (int m = 0; m < nMels_; ++m)
      melFilterbank_.emplace_back(o.filterbank->begin() + m * bins,
                                  o.filterbank->begin() + (m + 1) * bins);
  } else {
    melFilterbank_ = makeMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
  }
  melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels_) * bins);
  // Trims the zeros at both ends of each band: weights only in bins 3 to 5 give the span (3, 6).
  // An all-zero row gives an empty span, and its band sums to 0.
  for (const auto& row : melFilterbank_) {
    int first = 0, last = bins;
    while (first < bins && row[first] == 0.0f) ++first;
    while (last > first && row[last - 1] == 0.0f) --last;
    bandSpans_.emplace_back(first, last);
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
  }
  fftSetup_.reset(accelerate::vDSP_DFT_zop_CreateSetup(
      nullptr, static_cast<accelerate::vDSP_Length>(nFFT_), accelerate::vDSP_DFT_FORWARD));
  // A power of two shares no bit with its predecessor: 512 & 511 is 0, and the loop then stops at
  // log2n_ = 9. For 400 the test fails, realFFTSetup_ stays null and powerSpectrum takes the
  // general DFT.
  if ((nFFT_ & (nFFT_ - 1)) == 0) {
    while ((1 << log2n_) < nFFT_) ++log2n_;
    realFFTSetup_.reset(accelerate::vDSP_create_fftsetup(
        static_cast<accelerate::vDSP_Length>(log2n_), accelerate::FFT_RADIX2));
  }
  realIn_.assign(nFFT_, 0.0f);
  imagIn_.assign(nFFT_, 0.0f);
  realOut_.assign(nFFT_, 0.0f);
  imagOut_.assign(nFFT_, 0.0f);
  powerSpec_.assign(bins, 0.0f);
  imagSq_.assign(bins, 0.0f);
  frame_.assign(nFFT_, 0.0f);
  segment_.assign(winLength_, 0.0f);
  melScratch_.assign(nMels_, 0.0f);
}

// A periodic window divides by length, so its closing zero is left out: length 4 gives 0, 0.5, 1,
// 0.5. The symmetric form divides by length − 1 and ends on zero: length 5 gives 0, 0.5, 1, 0.5,
// 0.
std::vector<float> AudioMelSpectrogram::makeHannWindow(int length, bool periodic) {
  std::vector<float> window(std::max(length, 0));
  const float denominator = static_cast<float>(periodic ? length : length - 1);
  for (int i = 0; i < length; ++i)
    window[i] = 0.5f * (1.0f - std::cos(6.2831855f * static_cast<float>(i) / denominator));
  return window;
}

// 500 Hz takes the linear branch to 7.5 mel; 6400 Hz takes the logarithmic one to 15 + 27 = 42
// mel. melToHz must keep the same constants to remain its inverse.
float AudioMelSpectrogram::hzToMel(float hz) {
  if (hz >= kMinLogHz) return std::log(hz / kMinLogHz) / kLogStep + kMinLogMel;
  return hz / kFSp;
}

float AudioMelSpectrogram::melToHz(float mel) {
  if (mel >= kMinLogMel) return kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
  return mel * kFSp;
}

// Band m is a triangle over edges m, m + 1 and m + 2, so nMels bands need nMels + 2 edges, spaced
// evenly in mel and not in Hz. Neighbouring bands overlap because they share edges.
std::vector<std::vector<float>> AudioMelSpectrogram::makeMelFilterbank(int nFFT, int nMels,
                                                                       int sampleRate, float fMin,
                                                                       float fMax) {
  const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
  std::vector<float> hz(nMels + 2);
  for (int i = 0; i < nMels + 2; ++i)
    hz[i] =
        melToHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
  const int bins = nFFT / 2 + 1;
  std::vector<float> freq(bins);
  for (int k = 0; k < bins; ++k)
    freq[k] = static_cast<float>(k) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
  std::vector<std::vector<float>> bank(nMels, std::vector<float>(bins, 0.0f));
  for (int m = 0; m < nMels; ++m) {
    const float lower = hz[m], centre = hz[m + 1], upper = hz[m + 2];
    // Gives each triangle unit area in Hz, so wide high bands don't outweigh narrow low ones.
    // Edges 100, 200 and 300 Hz give 0.01 at the centre and 0.005 at 150 Hz.
    const float enorm = 2.0f / (upper - lower);
    for (int k = 0; k < bins; ++k) {
      const float f = freq[k];
      if (lower <= f && f < centre)
        bank[m][k] = enorm * (f - lower) / (centre - lower);
      else if (centre <= f && f <= upper)
        bank[m][k] = enorm * (upper - f) / (upper - centre);
    }
  }
  return bank;
}

void AudioMelSpectrogram::powerSpectrum(const float* frame, float* power, float* re, float* im,
                                        float* reOut, float* imOut) const {
  const int bins = nFFT_ / 2 + 1;
  if (realFFTSetup_) {
    // Real radix-2 transform: packed even/odd input, output scaled by 2 against the DFT.
    const int half = nFFT_ / 2;
    for (int k = 0; k < half; ++k) {
      re[k] = frame[2 * k];
      im[k] = frame[2 * k + 1];
    }
    accelerate::DSPSplitComplex packed{re, im};
    accelerate::vDSP_fft_zrip(realFFTSetup_.get(), &packed, 1,
                              static_cast<accelerate::vDSP_Length>(log2n_),
                              accelerate::FFT_FORWARD);
    // The packed format keeps the purely real DC and Nyquist terms in re[0] and im[0], so bin 0
    // can't go through the general loop. Halving undoes the transform's factor of 2, which becomes
    // 0.25 once squared.
    const float dc = 0.5f * re[0], nyquist = 0.5f * im[0];
    power[0] = dc * dc;
    power[half] = nyquist * nyquist;
    for (int k = 1; k < half; ++k) power[k] = 0.25f * (re[k] * re[k] + im[k] * im[k]);
    return;
  }
  // With neither setup available the power is all zeros, and logOf then gives the log of the floor
  // for each band.
  if (!fftSetup_) {
    std::fill(power, power + bins, 0.0f);
    return;
  }
  std::copy(frame, frame + nFFT_, re);
  std::fill(im, im + nFFT_, 0.0f);
  accelerate::vDSP_DFT_Execute(fftSetup_.get(), re, im, reOut, imOut);
  for (int k = 0; k < bins; ++k) power[k] = reOut[k] * reOut[k] + imOut[k] * imOut[k];
}

void AudioMelSpectrogram::applyFilterbank(const float* power, float* mel) const {
  const std::size_t bins = static_cast<std::size_t>(nFFT_ / 2 + 1);
  for (int m = 0; m < nMels_; ++m) {
    const auto [first, last] = bandSpans_[m];
    const float* row = melFilterbankFlat_.data() + m * bins;
    float sum = 0.0f;
    for (int k = first; k < last; ++k) sum += row[k] * power[k];
    mel[m] = sum;
  }
}

// Additive mode shifts every value by the floor, while clamped mode leaves values above it exact.
// Both map 0 to log(logFloor_), about −16.64 for 2^-24.
float AudioMelSpectrogram::logOf(float value) const {
  if (logFloorMode_ == LogFloorMode::additive) return std::log(value + logFloor_);
  return value <= logFloor_ ? std::log(logFloor_) : std::log(value);
}

AudioMelSpectrogram::Result AudioMelSpectrogram::compute(std::span<const float> audio) const {
  Result result;
  const long n = static_cast<long>(audio.size());
  // With a window of 400 and a hop of 160, 1000 samples give 600 / 160 + 1 = 4 frames. Division
  // truncates towards zero, so 300 samples still give one frame, whose missing tail stays zero
  // through the bound on j below; 240 or fewer give none.
  const long frames = (n - winLength_) / hopLength_ + 1;
  if (frames <= 0) return result;
  const int bins = nFFT_ / 2 + 1;
  std::vector<float> buffer(nFFT_), power(bins), re(nFFT_), im(nFFT_), reOut(nFFT_), imOut(nFFT_),
      mel(nMels_);
  std::vector<std::vector<float>> rows(nMels_, std::vector<float>(frames));
  for (long i = 0; i < frames; ++i) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    for (long j = 0; j < winLength_ && i * hopLength_ + j < n; ++j)
      buffer[j] = audio[i * hopLength_ + j] * hannWindow_[j];
    powerSpectrum(buffer.data(), power.data(), re.data(), im.data(), reOut.data(), imOut.data());
    applyFilterbank(power.data(), mel.data());
    for (int m = 0; m < nMels_; ++m) rows[m][i] = logOf(mel[m]);
  }
  result.mel.push_back(std::move(rows));
  result.melLength = static_cast<int>(frames);
  return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio,
                                                                 float lastAudioSample) {
  return computeFlatImpl(audio, lastAudioSample, PaddingMode::center, std::nullopt, false);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(
    std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
    std::optional<int> expectedFrameCount) {
  return computeFlatImpl(audio, lastAudioSample, paddingMode, expectedFrameCount, true);
}

// At the default sizes, 16000 samples give 16112 / 160 + 1 = 101 centred frames or 15488 / 160 + 1
// = 97 pre-padded ones. The latter count can go negative for short input, hence the max.
long AudioMelSpectrogram::naturalFrameCount(std::size_t sampleCount, PaddingMode mode) const {
  const auto n = static_cast<long>(sampleCount);
  if (n == 0) return 0;
  if (mode == PaddingMode::center) return (n + 2L * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
  return std::max(0L, (n - nFFT_) / hopLength_ + 1);
}

// `audio` must be the whole signal, not the piece wanted, since firstFrame is counted from its
// start. No rounding to padTo_ takes place here.
AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposedFrames(
    std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode, long firstFrame,
    long frameCount) {
  if (firstFrame < 0 || frameCount <= 0 || audio.empty()) return {{}, 0, 0};
  std::vector<float> output(static_cast<std::size_t>(frameCount) * nMels_, 0.0f);
  computeFrames(audio, lastAudioSample, paddingMode, firstFrame, frameCount, true, frameCount,
                output.data());
  return {std::move(output), static_cast<int>(frameCount), static_cast<int>(frameCount)};
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatImpl(
    std::span<const float> audio, float lastAudioSample, PaddingMode mode,
    std::optional<int> expectedFrameCount, bool transposed) {
  const long n = static_cast<long>(audio.size());
  const long frames =
      expectedFrameCount ? *expectedFrameCount : naturalFrameCount(audio.size(), mode);
  // Without frames the result is one all-zero column with melLength 0, so numFrames is still 1.
  if (frames <= 0 || n == 0) return {std::vector<float>(nMels_, 0.0f), 0, 1};
  // Rounds up to a multiple of padTo_: 101 frames with padTo 16 become 112. The 11 added frames
  // keep the plain 0.0 of the allocation, not the log floor; melLength tells callers where real
  // frames end.
  const long padded = (frames + padTo_ - 1) / padTo_ * padTo_;
  std::vector<float> output(static_cast<std::size_t>(padded) * nMels_, 0.0f);
  computeFrames(audio, lastAudioSample, mode, 0, frames, transposed, padded, output.data());
  return {std::move(output), static_cast<int>(frames), static_cast<int>(padded)};
}

void AudioMelSpectrogram::computeFrames(std::span<const float> audio, float lastAudioSample,
                                        PaddingMode mode, long first, long count, bool transposed,
                                        long padded, float* output) {
  const long n = static_cast<long>(audio.size());
  // The padded, pre-emphasised signal is never built as a whole: each frame takes its
  // window's samples straight from the input, which spares a copy of the whole input (an
  // hour of audio is 230 MB) at the cost of emphasising overlapping samples again.
  const long pad = mode == PaddingMode::center ? nFFT_ / 2 : 0;
  const long length = n + 2 * pad;
  const float* x = audio.data();
  const float p = preemph_;
  // lastAudioSample stands in for the sample before index 0, so a chunk given its predecessor's
  // last sample is emphasised as if the two were joined.
  auto emphasised = [&](long s) {
    if (p == 0.0f) return x[s];
    return x[s] - p * (s == 0 ? lastAudioSample : x[s - 1]);
  };

  const long winOffset = (nFFT_ - winLength_) / 2;
  float* mel = melScratch_.data();
  float* segment = segment_.data();
  for (long i = first; i < first + count; ++i) {
    // Clearing is needed for each frame: the product below covers only the window's part, and a
    // shortened or absent window would otherwise leave the previous frame's samples behind.
    accelerate::vDSP_vclr(frame_.data(), 1, static_cast<accelerate::vDSP_Length>(nFFT_));
    const long start = i * hopLength_ + winOffset;
    const long window = std::min(length - start, static_cast<long>(winLength_));
    if (window > 0) {
      // Signal index of the segment's first sample, and the part that lies inside the input.
      const long begin = start - pad;
      // Splits the segment into padding before `from`, input up to `to`, and padding after it.
      // Centred frame 0 at the default sizes has start 56 and begin −200, so from is 200; with 100
      // input samples to is 300.
      const long from = std::clamp(-begin, 0L, window);
      const long to = std::clamp(n - begin, from, window);
      std::fill(segment, segment + from, padValue_);
      long j = from;
      // Input sample 0 has no predecessor in the array, so it is handled apart and the loop below
      // never reads x[-1].
      if (p != 0.0f && j < to && begin + j == 0) {
        segment[j] = emphasised(0);
        ++j;
      }
      if (p != 0.0f) {
        const float* cur = x + begin;
        for (; j < to; ++j) segment[j] = cur[j] - p * cur[j - 1];
      } else {
        std::copy(x + begin + j, x + begin + to, segment + j);
      }
      // Padding is written after emphasis, so the first position past the input holds padValue_
      // itself and not a difference with the last sample.
      std::fill(segment + to, segment + window, padValue_);
      accelerate::vDSP_vmul(segment, 1, hannWindow_.data(), 1, frame_.data() + winOffset, 1,
                            static_cast<accelerate::vDSP_Length>(window));
    }
    powerSpectrum(frame_.data(), powerSpec_.data(), realIn_.data(), imagIn_.data(), realOut_.data(),
                  imagOut_.data());
    applyFilterbank(powerSpec_.data(), mel);
    // Transposed rows are placed relative to `first`, but the band-major layout uses the absolute
    // frame index, which fits because its caller passes first = 0.
    if (transposed) {
      float* row = output + (i - first) * nMels_;
      for (int m = 0; m < nMels_; ++m) row[m] = logOf(mel[m]);
    } else {
      for (int m = 0; m < nMels_; ++m) output[m * padded + i] = logOf(mel[m]);
    }
  }
}

}  // namespace drovan
