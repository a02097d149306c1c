/*
 * Converts audio samples to scaled log-mel features, stored bin by bin. The constructor prepares
 * the window and filter bank once, and compute then windows, transforms, filters and compresses
 * one frame after another. features pads a segment with zeros first so that its tail is not lost,
 * whereas compute drops samples that do not fill a whole window.
 */
#include "ASR/LFM3/LFM3AudioLogMel.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace drovan {
namespace {

constexpr double kMelBreak = 15.0;                       // mel of 1 000 Hz
constexpr double kLogStep = 14.54507850578556;           // 27 / ln 6.4
constexpr double kInverseLogStep = 0.06875177742094912;  // ln 6.4 / 27

// The scale is linear below 1000 Hz and logarithmic above, and both branches meet at 15: 500 Hz
// gives 7.5, and 6400 Hz gives 15 + 27 = 42.
double hzToMel(double hz) {
  return hz < 1000.0 ? hz * 3.0 / 200.0 : kMelBreak + std::log(hz / 1000.0) * kLogStep;
}
double melToHz(double mel) {
  return mel < kMelBreak ? mel * 200.0 / 3.0
                         : 1000.0 * std::exp((mel - kMelBreak) * kInverseLogStep);
}

struct FftDeleter {
  void operator()(kiss_fftr_state* state) const { kiss_fftr_free(state); }
};

}  // namespace

// The window and the filter bank (kept as each filter's run of non-zero weights), shared by
// copies.
struct LFM3AudioLogMel::Tables {
  std::vector<float> window;
  std::vector<float> filters;
  std::vector<int> firstBin;  // per mel bin
  std::vector<std::vector<float>> weights;
};

std::vector<float> LFM3AudioLogMel::melFilterBank(int bins, int rate) {
  const int transformBins = windowLength / 2 + 1;
  const double top = rate / 2.0;
  const double topMel = hzToMel(top);
  std::vector<double> points(static_cast<std::size_t>(bins) + 2);
  for (std::size_t j = 0; j < points.size(); ++j) {
    // The points are evenly spaced in mel from 0 to half the sample rate. Two extra points give
    // the first and last filters their outer edges.
    points[j] = melToHz(topMel * static_cast<double>(j) / static_cast<double>(bins + 1));
  }
  std::vector<float> bank(static_cast<std::size_t>(bins) * transformBins);
  for (int b = 0; b < bins; ++b) {
    const double lower = points[b], centre = points[b + 1], upper = points[b + 2];
    // A triangle of height 1 has area (upper - lower) / 2, so this factor gives the continuous
    // filter unit area in hertz and wide filters do not gain energy from their width.
    const double norm = 2.0 / (upper - lower);
    for (int k = 0; k < transformBins; ++k) {
      const double f = top * k / (transformBins - 1);
      const double rising = (f - lower) / (centre - lower);
      const double falling = (upper - f) / (upper - centre);
      // The smaller slope forms the triangle, and the floor at 0 removes what lies outside its
      // edges.
      bank[static_cast<std::size_t>(b) * transformBins + k] =
          static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
    }
  }
  return bank;
}

LFM3AudioLogMel::LFM3AudioLogMel() {
  auto tables = std::make_shared<Tables>();
  tables->window.resize(windowLength);
  for (int j = 0; j < windowLength; ++j) {
    // Dividing by windowLength rather than windowLength - 1 makes this the periodic Hann window,
    // which starts at 0 and does not repeat that zero at its end.
    tables->window[j] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / windowLength));
  }
  tables->filters = melFilterBank(bins, sampleRate);
  for (int b = 0; b < bins; ++b) {
    const float* row = tables->filters.data() + static_cast<std::size_t>(b) * frequencyBins;
    // Trimming the zeros at both ends shortens the inner loop of compute. A filter with no weight
    // at all ends with first equal to last and an empty run, which compute reads as zero energy.
    int first = 0;
    while (first < frequencyBins && row[first] == 0.0f) ++first;
    int last = frequencyBins;
    while (last > first && row[last - 1] == 0.0f) --last;
    tables->firstBin.push_back(first);
    tables->weights.emplace_back(row + first, row + last);
  }
  tables_ = std::move(tables);
}

const std::vector<float>& LFM3AudioLogMel::filters() const { return tables_->filters; }

std::size_t LFM3AudioLogMel::paddedLength(std::size_t count) {
  if (count <= windowLength) return windowLength;
  // The part beyond the first window is rounded up to whole hops: one extra sample adds a full
  // hop, and exactly one extra hop adds nothing more.
  return windowLength + (count - windowLength + hop - 1) / hop * hop;
}

LFM3AudioMelBuffer LFM3AudioLogMel::compute(std::span<const float> samples) const {
  LFM3AudioMelBuffer out;
  if (samples.size() < windowLength) return out;
  const std::size_t frames = (samples.size() - windowLength) / hop + 1;
  out.frames = static_cast<int>(frames);
  out.data.resize(bins * frames);

  // The transform keeps scratch space inside its set-up: one set-up per thread.
  thread_local const std::unique_ptr<kiss_fftr_state, FftDeleter> fft(
      kiss_fftr_alloc(windowLength, 0, nullptr, nullptr));
  std::vector<float> frame(windowLength);
  std::vector<kiss_fft_cpx> spectrum(frequencyBins);
  std::vector<float> power(frequencyBins);
  constexpr float kMaxFloat = std::numeric_limits<float>::max();
  const auto& t = *tables_;
  for (std::size_t i = 0; i < frames; ++i) {
    const float* start = samples.data() + i * hop;
    for (int j = 0; j < windowLength; ++j) frame[j] = start[j] * t.window[j];
    kiss_fftr(fft.get(), frame.data(), spectrum.data());
    for (int k = 0; k < frequencyBins; ++k) {
      power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
    }
    for (int b = 0; b < bins; ++b) {
      const auto& w = t.weights[b];
      const float* p = power.data() + t.firstBin[b];
      float energy = 0.0f;
      for (std::size_t k = 0; k < w.size(); ++k) energy += w[k] * p[k];
      // Zero energy has a logarithm of minus infinity, so the clamp keeps silence finite at -12,
      // stored as -2. An energy of 1 is stored as 1.
      const float logValue = std::clamp(std::log10(energy), -12.0f, kMaxFloat);
      out.data[static_cast<std::size_t>(b) * frames + i] = logValue * 0.25f + 1.0f;
    }
  }
  return out;
}

LFM3AudioMelBuffer LFM3AudioLogMel::features(std::span<const float> segment) const {
  std::vector<float> padded(paddedLength(segment.size()), 0.0f);
  std::copy(segment.begin(), segment.end(), padded.begin());
  return compute(padded);
}

}  // namespace drovan
