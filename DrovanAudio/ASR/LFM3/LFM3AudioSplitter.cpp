/*
 * Cuts long audio near a chunk length at its quietest spots. After converting times to sample
 * counts and checking their order, the splitter repeatedly searches a stretch ending one chunk
 * past the last cut, until what remains fits in one chunk.
 */
#include "ASR/LFM3/LFM3AudioSplitter.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "ASR/LFM3/LFM3AudioError.h"

namespace drovan {
namespace {

// seconds x rate truncated toward zero; nothing when the product is not a finite count.
std::int64_t samplesOf(double seconds, int rate, bool& valid) {
  const double product = seconds * rate;
  // The bound lies below 2^63, about 9.22e18, so the cast cannot overflow. valid is cleared on
  // failure and otherwise left alone, letting one flag gather several conversions.
  if (!std::isfinite(product) || product >= 9.0e18 || product <= -9.0e18) {
    valid = false;
    return 0;
  }
  return static_cast<std::int64_t>(product);
}

// Start of the quietest window of `window` samples starting in [from, to].
std::int64_t quietestWindow(std::span<const float> samples, std::int64_t from, std::int64_t to,
                            std::int64_t window) {
  const auto square = [&](std::int64_t i) {
    const float v = samples[static_cast<std::size_t>(i)];
    return static_cast<double>(v * v);
  };
  double energy = 0;
  for (std::int64_t i = from; i < from + window; ++i) energy += square(i);
  double best = energy;
  std::int64_t bestStart = from;
  for (std::int64_t s = from + 1; s <= to; ++s) {
    // Slides the window by one sample, adding the entering square and dropping the leaving one, so
    // the cost of a step does not grow with the window length.
    energy += square(s + window - 1) - square(s - 1);
    if (energy < best) {
      best = energy;
      bestStart = s;
    }
  }
  return bestStart;
}

}  // namespace

std::vector<std::span<const float>> splitAtQuietPoints(std::span<const float> samples,
                                                       int sampleRate, double chunkSeconds,
                                                       double maxSeconds, double searchSeconds) {
  bool valid = sampleRate > 0;
  const auto max = samplesOf(maxSeconds, sampleRate, valid);
  const auto chunk = samplesOf(chunkSeconds, sampleRate, valid);
  const auto window = samplesOf(0.02, sampleRate, valid);
  const auto search = samplesOf(searchSeconds, sampleRate, valid);
  if (!valid || window < 1 || search <= window || chunk < search || max < chunk) {
    throw LFM3AudioError::processingFailed(
        "splitting needs 1 <= window < search <= chunk <= max samples (window " +
        std::to_string(window) + ", search " + std::to_string(search) + ", chunk " +
        std::to_string(chunk) + ", max " + std::to_string(max) + ")");
  }

  const auto n = static_cast<std::int64_t>(samples.size());
  if (n <= max || chunk >= n) return {samples};
  std::vector<std::span<const float>> pieces;
  std::int64_t start = 0;
  while (true) {
    const std::int64_t target = start + chunk;
    // At 16000 Hz with 30 s chunks and a 5 s search, the first target is 480000, the window starts
    // run from 400000 to 479680 and the cut falls 160 samples after the chosen one. Search is at
    // most chunk, so the range does not begin before start; more than chunk samples remain here,
    // so it ends inside the recording.
    const std::int64_t cut =
        quietestWindow(samples, target - search, target - window, window) + window / 2;
    pieces.push_back(
        samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(cut - start)));
    start = cut;
    if (n - cut <= chunk) break;
  }
  pieces.push_back(samples.subspan(static_cast<std::size_t>(start)));
  return pieces;
}

}  // namespace drovan
