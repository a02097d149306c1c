/*
 * Computes the numbers that shape a LuxTTS pass, without touching models or shared state. The
 * duration estimate comes first: it gives the total frame count, which the token map spreads the
 * tokens over, while its generated part picks the vocoder bucket. The time grid, the noise and the
 * Euler update then serve the decoder loop.
 */
#include "TTS/LuxTTS/LuxTtsSolver.h"

#include <cmath>
#include <limits>
#include <string>

#include "TTS/LuxTTS/LuxTtsConstants.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/Shared/SplitMix64.h"
#include "foundation/NumberText.h"

namespace drovan::LuxTtsSolver {

// With 10 prompt frames for 4 prompt tokens, 3 text tokens and speed 1, 2.5 × 3 gives 7.5, rounded
// up to 8 frames. Speed 2 gives 3.75, so 4.
double generatedFrames(std::int64_t promptFrames, std::int64_t promptTokenCount,
                       std::int64_t textTokenCount, double speed) {
  return std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount) *
                   static_cast<double>(textTokenCount) / speed);
}

std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount,
                            std::int64_t textTokenCount, double speed) {
  const double total = static_cast<double>(promptFrames) +
                       generatedFrames(promptFrames, promptTokenCount, textTokenCount, speed);
  // Compared as a float first: a tiny speed makes the estimate too large for any integer.
  if (!(total <= static_cast<double>(LuxTtsConstants::maxFrames))) {
    throw LuxTtsError::inputTooLong("features length " + foundation::stringFormat("%.0f", total) +
                                    " > " + std::to_string(LuxTtsConstants::maxFrames) +
                                    " frames " + "(shorter text or shorter prompt required)");
  }
  return static_cast<std::int64_t>(total);
}

int vocoderBucket(std::int64_t generatedFrames) {
  // Relies on the buckets being in ascending order: 282 frames take bucket 282, 283 take 555 and
  // 556 throw.
  for (const int bucket : LuxTtsConstants::vocoderBuckets) {
    if (bucket >= generatedFrames) return bucket;
  }
  throw LuxTtsError::inputTooLong("generated frames " + std::to_string(generatedFrames) +
                                  " exceed the largest vocoder bucket " + "(" +
                                  std::to_string(LuxTtsConstants::vocoderBuckets.back()) + ")");
}

std::vector<std::int32_t> int32TokenIds(const std::vector<std::int64_t>& ids) {
  std::vector<std::int32_t> out;
  out.reserve(ids.size());
  for (const std::int64_t id : ids) {
    // Checked before the cast, which would otherwise turn 4294967301 into token 5.
    if (id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max()) {
      throw LuxTtsError::tokenizerFailed("token id " + std::to_string(id) +
                                         " does not fit a 32-bit integer");
    }
    out.push_back(static_cast<std::int32_t>(id));
  }
  return out;
}

// numSteps must be at least 1. The ends are 0 and 1 whatever the positive shift; a shift below 1
// packs the steps near the start. Four steps with shift 0.5 give 0, 0.143, 0.333, 0.6 and 1.
std::vector<double> timeSteps(int numSteps, double tShift) {
  std::vector<double> grid(static_cast<std::size_t>(numSteps) + 1);
  for (int j = 0; j <= numSteps; ++j) {
    const double u = static_cast<double>(j) / numSteps;
    grid[static_cast<std::size_t>(j)] = tShift * u / ((tShift - 1.0) * u + 1.0);
  }
  return grid;
}

std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength) {
  const std::int64_t perToken = featuresLength / tokensCount;
  if (perToken < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
  // Filled with the pad slot first, so the frames left over by the division need no second loop. 3
  // tokens over 10 frames give 3 frames each: 0 0 0 1 1 1 2 2 2, then 3.
  std::vector<std::int64_t> index(static_cast<std::size_t>(featuresLength), tokensCount);
  const std::int64_t spread = perToken * tokensCount;
  for (std::int64_t f = 0; f < spread; ++f) index[static_cast<std::size_t>(f)] = f / perToken;
  return index;
}

std::vector<double> anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v,
                                      double tCur, double tNext, bool isLast) {
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // x1 is the state carried along v to time 1; x[i] − tCur·v[i] is the same line taken back to
    // time 0. Blending both at tNext lands on x + (tNext − tCur)·v: x = 1, v = 2, tCur = 0.25 and
    // tNext = 0.5 give 2.5 and 0.5, blended to 1.5.
    const double x1 = x[i] + (1.0 - tCur) * v[i];
    out[i] = isLast ? x1 : (1.0 - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
  }
  return out;
}

std::vector<float> gaussianNoise(std::uint64_t seed, std::size_t count) {
  std::uint64_t state = seed == 0 ? 0xDEADBEEFCAFEBABEull : seed;
  const auto uniform = [&state] {
    const double u = static_cast<double>(splitMix64Next(state) >> 11) * 0x1.0p-53;
    // Zero would make the logarithm below infinite; the smallest normal double caps a value at
    // about 37.6 in magnitude.
    return u == 0.0 ? std::numeric_limits<double>::min() : u;
  };
  std::vector<float> out(count);
  for (auto& value : out) {
    // Two separate statements fix the draw order. Each value uses exactly two draws, so a longer
    // run with the same seed starts with the same values as a shorter one.
    const double u1 = uniform();
    const double u2 = uniform();
    value = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2));
  }
  return out;
}

}  // namespace drovan::LuxTtsSolver
