/*
 * Turns decoded pieces, CIF weights and audio into timed text segments. align accumulates the
 * repeated weights into fires, one rough start per piece, and then snaps each piece to a nearby
 * stretch of loud frames. Each search begins where the previous piece ended, so pieces must come
 * in spoken order. The timed pieces finally pass through mergeSubwords; no state is kept between
 * calls.
 */
#include "ASR/Paraformer/ParaformerTimestamps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ASR/Paraformer/ParaformerConfig.h"

namespace drovan {
namespace {

constexpr int kUpsampling = 3;
// Just under 1, so a running sum that float rounding leaves slightly short of 1 still fires.
constexpr float kFireThreshold = 0.9999f;
constexpr float kRescaleFloor = 0.000001f;
constexpr double kSecondsPerPosition = 0.02;
// Frame length and kFrameSeconds belong together: 160 samples in 0.01 s means 16 kHz audio, so
// neither can change alone.
constexpr std::size_t kFrameLength = 160;
constexpr double kFrameSeconds = 0.01;
constexpr float kNoiseFactor = 2.5f;
constexpr float kThresholdFloor = 0.0001f;
constexpr float kDefaultGap = 0.3f;
constexpr double kLastTokenMinimum = 0.4;
constexpr double kMinimumFallback = 0.1;
constexpr int kMinimumRun = 3;
const std::string kWordBoundary = "\u2581";

// The mark takes several bytes in UTF-8, hence the erase by its size rather than by one character.
std::string withoutLeadingBoundary(std::string text) {
  if (text.starts_with(kWordBoundary)) text.erase(0, kWordBoundary.size());
  return text;
}

}  // namespace

// Carries what exceeds 1 over to the next fire and fires at most once per position. For {0.75,
// 0.75, 0.5} the sum reaches 1.5 at index 1, keeps 0.5, and reaches 1.0 at index 2, giving {1, 2}.
std::vector<int> ParaformerTimestamps::firePositions(const std::vector<float>& weights) {
  std::vector<int> positions;
  float sum = 0.0f;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    sum += weights[i];
    if (sum >= kFireThreshold) {
      positions.push_back(static_cast<int>(i));
      sum -= 1.0f;
    }
  }
  return positions;
}

std::vector<float> ParaformerTimestamps::energyEnvelope(const std::vector<float>& audio) {
  std::vector<float> rms;
  // Audio of 160 samples or fewer yields an empty envelope, which makes align time its pieces from
  // the fires' gaps alone.
  if (kFrameLength >= audio.size()) return rms;
  for (std::size_t k = 0; (k + 1) * kFrameLength <= audio.size(); ++k) {
    double squares = 0;
    for (std::size_t i = k * kFrameLength; i < (k + 1) * kFrameLength; ++i) {
      squares += static_cast<double>(audio[i]) * audio[i];
    }
    rms.push_back(static_cast<float>(std::sqrt(squares / kFrameLength)));
  }
  if (rms.size() <= 3) return rms;
  std::vector<float> smoothed(rms.size());
  for (std::size_t i = 0; i < rms.size(); ++i) {
    // The first and last frames have one neighbour, so they average two values, and the divisor
    // follows the actual window.
    std::size_t lo = i == 0 ? 0 : i - 1;
    std::size_t hi = std::min(i + 1, rms.size() - 1);
    float total = 0;
    for (std::size_t j = lo; j <= hi; ++j) total += rms[j];
    smoothed[i] = total / static_cast<float>(hi - lo + 1);
  }
  return smoothed;
}

// Sorts its own copy and truncates the index without interpolating: for four values and q = 0.5,
// 1.5 becomes index 1, the lower middle one.
float ParaformerTimestamps::percentile(std::vector<float> values, float q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const long last = static_cast<long>(values.size()) - 1;
  const long index = std::max(0L, std::min(last, static_cast<long>(q * static_cast<float>(last))));
  return values[static_cast<std::size_t>(index)];
}

std::vector<TimestampedSegment> ParaformerTimestamps::align(const std::vector<std::string>& pieces,
                                                            const std::vector<float>& alphas,
                                                            const std::vector<float>& audio) {
  if (pieces.empty()) return {};
  std::vector<float> weights;
  weights.reserve(alphas.size() * kUpsampling + 1);
  for (float a : alphas) weights.insert(weights.end(), kUpsampling, a);
  weights.push_back(ParaformerConfig::cifTailThreshold);

  // One fire per piece plus a closing one, which starts no piece.
  const std::size_t target = pieces.size() + 1;
  std::vector<int> fires = firePositions(weights);
  if (fires.size() != target) {
    float sum = 0;
    for (float w : weights) sum += w;
    // Scales the weights so that they add up to the target: a sum of 4 with five pieces gives 6 /
    // 4 = 1.5. The floor keeps the divisor above zero.
    const float scale = static_cast<float>(target) / std::max(sum, kRescaleFloor);
    for (float& w : weights) w *= scale;
    fires = firePositions(weights);
  }
  // Also protects times.size() - 1 below, which would wrap around for an empty list.
  if (fires.size() < 2) return {};
  std::vector<double> times;
  for (int p : fires) times.push_back(p * kSecondsPerPosition);

  const std::vector<float> envelope = energyEnvelope(audio);
  // Loud means 2.5 times the quiet level, taken as the 10th percentile; the floor keeps pure
  // digital silence from counting as loud.
  const float threshold =
      envelope.empty() ? kThresholdFloor
                       : std::max(kNoiseFactor * percentile(envelope, 0.1f), kThresholdFloor);

  const std::size_t size = std::min(times.size() - 1, pieces.size());
  float typical;
  if (size >= 2) {
    std::vector<float> gaps;
    for (std::size_t k = 0; k + 1 < size; ++k)
      gaps.push_back(static_cast<float>(times[k + 1] - times[k]));
    typical = 2 * percentile(gaps, 0.5f);
  } else {
    typical = 2 * kDefaultGap;
  }
  const double total = static_cast<double>(audio.size()) / ParaformerConfig::sampleRate;

  std::vector<TimedToken> tokens;
  double prevEnd = 0;
  for (std::size_t k = 0; k < size; ++k) {
    const double start0 = times[k];
    // The last piece has no following start, so it gets twice the median gap, at least 0.4 s, cut
    // to the remaining audio. A fire beyond the audio's end makes this negative, which the
    // fallback below replaces with 0.1 s.
    const double g =
        k + 1 < size
            ? times[k + 1] - times[k]
            : std::min(total - times[k], std::max(static_cast<double>(typical), kLastTokenMinimum));
    struct Run {
      long first, last;
    };
    std::vector<Run> runs;
    if (!envelope.empty()) {
      // The search reaches past the expected end: a start of 1.0 s with a gap of 0.4 s allows
      // frames up to 1.75 s.
      const double limit = std::min(start0 + 1.5 * g + 0.15, total);
      if (prevEnd < limit) {
        const long lo = std::max(0L, static_cast<long>(std::floor(prevEnd / kFrameSeconds)));
        const long hiRaw = static_cast<long>(limit / kFrameSeconds);
        const long count = static_cast<long>(envelope.size());
        if (lo < count) {
          const long hi = std::min(std::max(lo, hiRaw), count - 1);
          for (long i = lo; i <= hi;) {
            if (!(envelope[static_cast<std::size_t>(i)] > threshold)) {
              ++i;
              continue;
            }
            long j = i;
            while (j + 1 <= hi && envelope[static_cast<std::size_t>(j + 1)] > threshold) ++j;
            if (j - i + 1 >= kMinimumRun) runs.push_back({i, j});
            i = j + 1;
          }
        }
      }
    }
    double start, end;
    if (!runs.empty()) {
      // Comparing first + last with twice the fire's frame avoids halving. For frame 100, a run 90
      // to 100 is off by 10 and a run 104 to 120 by 24, so the first wins; ties keep the earlier
      // run.
      const long center = 2 * static_cast<long>(std::floor(start0 / kFrameSeconds));
      const Run* best = &runs.front();
      for (const Run& r : runs) {
        if (std::labs(r.first + r.last - center) < std::labs(best->first + best->last - center))
          best = &r;
      }
      start = best->first * kFrameSeconds;
      end = best->last * kFrameSeconds;
    } else {
      start = prevEnd;
      end = std::min(prevEnd + (g > kMinimumFallback ? g : kMinimumFallback), total);
    }
    tokens.push_back({pieces[k], start, end});
    prevEnd = end;
  }
  return mergeSubwords(tokens);
}

std::vector<TimestampedSegment> ParaformerTimestamps::mergeSubwords(
    const std::vector<TimedToken>& tokens) {
  std::vector<TimestampedSegment> segments;
  for (std::size_t k = 0; k < tokens.size();) {
    std::string text = tokens[k].text;
    double start = tokens[k].start, end = tokens[k].end;
    std::size_t j = k;
    // The joined text is tested again, so a chain of marked pieces collapses into one: "hel@@" and
    // "lo" become "hello" with the end time of "lo". A mark on the last piece is just removed.
    while (text.ends_with("@@")) {
      text.erase(text.size() - 2);
      if (j + 1 < tokens.size()) {
        text += withoutLeadingBoundary(tokens[j + 1].text);
        end = tokens[j + 1].end;
      }
      ++j;
    }
    text = withoutLeadingBoundary(std::move(text));
    if (!text.empty()) segments.emplace_back(std::max(start, 0.0), end, std::move(text));
    k = j + 1;
  }
  return segments;
}

}  // namespace drovan
