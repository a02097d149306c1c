/*
 * Supplies the arithmetic that links one model's output to the next one's input. Token durations
 * come from roundDurations, buildAlignmentMatrix turns them into a 0/1 matrix, and matmulAligned
 * uses that matrix to stretch per-token features to per-frame features. The size checks share
 * product() and requireCount(), where a negative product marks an impossible size. Apart from the
 * noise source, whose state advances with each draw, the functions keep nothing between calls.
 */
#include "TTS/StyleTTS2/StyleTTS2Glue.h"

#include <cfloat>
#include <cmath>
#include <string>

#include "Shared/ML/FeatureArrays.h"
#include "TTS/Shared/SplitMix64.h"
#include "TTS/StyleTTS2/StyleTTS2Constants.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"
#include "accelerate/Blas.h"
#include "accelerate/VectorOps.h"
#include "coreml/MLMultiArray.h"

namespace drovan {
namespace {

std::string count(std::int64_t n) { return std::to_string(n) + " values"; }

// a · b for non-negative sizes, or -1 when either is negative or the product overflows.
std::int64_t product(std::int64_t a, std::int64_t b) {
  // Negative sizes are refused before multiplying, since -2 × -3 would otherwise pass as a
  // plausible 6. The -1 result is itself negative, so feeding it into another product() keeps the
  // failure.
  if (a < 0 || b < 0) return -1;
  std::int64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) return -1;
  return result;
}

void requireCount(const char* stage, std::size_t actual, std::int64_t expected) {
  // The sign test has to come first: cast to unsigned, -1 would become the largest 64-bit value
  // rather than an obvious failure.
  if (expected < 0 || static_cast<std::uint64_t>(expected) != actual) {
    throw StyleTTS2Error::invalidTensorShape(stage,
                                             expected < 0 ? "sizes of 0 or more" : count(expected),
                                             count(static_cast<std::int64_t>(actual)));
  }
}

double nextUniform(std::uint64_t& state) noexcept {
  // Dropping 11 of the 64 bits leaves 53, which a double holds exactly, so the result lies in [0,
  // 1) and never rounds up to 1. A raw draw of 2^63 becomes 2^52 · 2^-53 = 0.5.
  return static_cast<double>(splitMix64Next(state) >> 11) * 0x1.0p-53;
}

}  // namespace

// Because zero is swapped for the constant, seed 0 and that constant give the same sequence.
StyleTTS2NoiseSource::StyleTTS2NoiseSource(std::uint64_t seed) noexcept
    : state(seed == 0 ? 0xDEADBEEFCAFEBABEull : seed) {}

// The first draw sets the radius and the second the angle, so their order is part of the
// reproducible sequence. With u1 = u2 = 0.5 the radius is sqrt(1.386) = 1.177 and the cosine is
// -1, giving -1.177. The sine partner is not kept, so `state` alone determines all later values.
float StyleTTS2NoiseSource::nextGaussian() noexcept {
  double u1 = nextUniform(state);
  double u2 = nextUniform(state);
  // log(0) is minus infinity and would give an infinite radius; DBL_MIN caps the radius at about
  // 37.6.
  if (u1 == 0.0) u1 = DBL_MIN;
  if (u2 == 0.0) u2 = DBL_MIN;
  return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::int64_t count) {
  if (count < 0) {
    throw StyleTTS2Error::invalidTensorShape("noise", "a count of 0 or more",
                                             std::to_string(count));
  }
  std::vector<float> values(static_cast<std::size_t>(count));
  // Values are drawn in index order, so one call for n values leaves the same state as n calls of
  // nextGaussian().
  for (auto& value : values) value = nextGaussian();
  return values;
}

// Interpolates linearly between the rho-th roots of the two limits and raises the result back to
// rho. With 3 steps, sigmaMax 9, sigmaMin 1 and rho 2, the roots run 3, 2, 1 and the levels are 9,
// 4, 1, followed by 0.
std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int numSteps, double sigmaMin,
                                                             double sigmaMax, double rho) {
  // A single step would make the divisor numSteps - 1 zero.
  if (numSteps < 2) {
    throw StyleTTS2Error::invalidTensorShape("karras_sigmas", "at least 2 steps",
                                             std::to_string(numSteps));
  }
  const double maxRoot = std::pow(sigmaMax, 1.0 / rho);
  const double minRoot = std::pow(sigmaMin, 1.0 / rho);
  std::vector<double> sigmas;
  sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
  for (int i = 0; i < numSteps; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
    sigmas.push_back(std::pow(maxRoot + t * (minRoot - maxRoot), rho));
  }
  sigmas.push_back(0.0);
  return sigmas;
}

std::vector<int> StyleTTS2GlueOps::roundDurations(const coreml::MLMultiArray& logits) {
  const auto& shape = logits.shape();
  if (shape.size() != 3) {
    throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", ml::shapeText(shape));
  }
  const std::int64_t n = shape[1];
  const std::int64_t l = shape[2];
  std::vector<int> durations(static_cast<std::size_t>(n));
  // The first index stays 0, so values are read from the first batch entry.
  std::int64_t index[3] = {0, 0, 0};
  for (std::int64_t i = 0; i < n; ++i) {
    index[1] = i;
    float sum = 0.0f;
    for (std::int64_t j = 0; j < l; ++j) {
      index[2] = j;
      const float x = static_cast<float>(logits.number(index));
      // One NaN would poison the token's sum, slip past the `rounded < 1.0f` test and reach the
      // integer cast, where its result is undefined.
      if (!std::isfinite(x)) {
        throw StyleTTS2Error::inferenceFailed(
            "duration_logits", "logit " + std::to_string(j) + " of token " + std::to_string(i) +
                                   " is not a finite number");
      }
      // Each logit adds between 0 and 1 frame, so a token gets at most about L frames. Three
      // logits of 0 sum to 1.5 and round to 2. For a very negative x the exponential overflows to
      // infinity and the term becomes 0.
      sum += 1.0f / (1.0f + std::exp(-x));
    }
    const float rounded = std::round(sum);
    // The floor of 1 keeps a token from vanishing from the alignment, even when its sum rounds to
    // 0.
    durations[static_cast<std::size_t>(i)] = rounded < 1.0f ? 1 : static_cast<int>(rounded);
  }
  return durations;
}

// Lays the tokens end to end along the frame axis, so each column holds exactly one 1. Durations
// {2, 0, 1} give the rows 1 1 0, 0 0 0 and 0 0 1; a zero duration leaves its row empty and does
// not move the next start.
StyleTTS2GlueOps::Alignment StyleTTS2GlueOps::buildAlignmentMatrix(
    const std::vector<int>& durations) {
  std::int64_t total = 0;
  for (const int d : durations) {
    if (d < 0) {
      throw StyleTTS2Error::invalidTensorShape("alignment", "durations of 0 or more",
                                               std::to_string(d));
    }
    total += d;
  }
  const std::int64_t size = product(static_cast<std::int64_t>(durations.size()), total);
  Alignment alignment;
  alignment.totalFrames = total;
  alignment.matrix.assign(static_cast<std::size_t>(size), 0.0f);
  std::int64_t start = 0;
  for (std::size_t i = 0; i < durations.size(); ++i) {
    float* row = alignment.matrix.data() + static_cast<std::int64_t>(i) * total;
    for (int k = 0; k < durations[i]; ++k) row[start + k] = 1.0f;
    start += durations[i];
  }
  return alignment;
}

// With a matrix from buildAlignmentMatrix, the product repeats each token's column once per frame
// it lasts: a channel holding 5, 7 with durations {2, 1} becomes 5, 5, 7.
std::vector<float> StyleTTS2GlueOps::matmulAligned(const std::vector<float>& features,
                                                   std::int64_t channels, std::int64_t realN,
                                                   const std::vector<float>& alignment,
                                                   std::int64_t totalFrames) {
  requireCount("frame_expansion", features.size(), product(channels, realN));
  requireCount("frame_expansion", alignment.size(), product(realN, totalFrames));
  const std::int64_t outSize = product(channels, totalFrames);
  // This call throws whenever it is reached, since the expected size is negative. The earlier
  // checks have already refused negative sizes, so what remains is an overflow of channels ×
  // totalFrames.
  if (outSize < 0) requireCount("frame_expansion", 0, outSize);
  std::vector<float> out(static_cast<std::size_t>(outSize), 0.0f);
  // With no tokens each output is an empty sum, so the zero-filled result is already the answer
  // and BLAS is not called with an empty dimension.
  if (outSize == 0 || realN == 0) return out;
  // The matrices are row-major, so each leading dimension is a row length. The beta of 0 makes the
  // product overwrite `out` instead of adding to it.
  accelerate::sgemm(false, false, static_cast<int>(channels), static_cast<int>(totalFrames),
                    static_cast<int>(realN), 1.0f, features.data(), static_cast<int>(realN),
                    alignment.data(), static_cast<int>(totalFrames), 0.0f, out.data(),
                    static_cast<int>(totalFrames));
  return out;
}

std::vector<float> StyleTTS2GlueOps::transposeLast2D(const std::vector<float>& values,
                                                     std::int64_t rows, std::int64_t cols) {
  requireCount("transpose", values.size(), product(rows, cols));
  std::vector<float> out(values.size());
  if (out.empty()) return out;
  // vDSP takes the row and column counts of the result, hence cols before rows. A 2 × 3 input 1 2
  // 3 4 5 6 becomes 1 4 2 5 3 6.
  accelerate::vDSP_mtrans(values.data(), 1, out.data(), 1,
                          static_cast<accelerate::vDSP_Length>(cols),
                          static_cast<accelerate::vDSP_Length>(rows));
  return out;
}

std::vector<float> StyleTTS2GlueOps::hifiganShift(const std::vector<float>& values,
                                                  std::int64_t channels, std::int64_t frames) {
  requireCount("hifigan_shift", values.size(), product(channels, frames));
  // Zero frames with an empty vector passes the count check, yet the loop below reads and writes
  // element 0 of each channel.
  if (channels > 0 && frames < 1) {
    throw StyleTTS2Error::invalidTensorShape("hifigan_shift", "at least 1 frame", "0 frames");
  }
  std::vector<float> out(values.size());
  for (std::int64_t c = 0; c < channels; ++c) {
    const float* in = values.data() + c * frames;
    float* row = out.data() + c * frames;
    row[0] = in[0];
    // Starts at 1 because frame 0 has no predecessor. A channel 1 2 3 4 becomes 1 1 2 3.
    for (std::int64_t t = 1; t < frames; ++t) row[t] = in[t - 1];
  }
  return out;
}

StyleTTS2GlueOps::BlendedStyle StyleTTS2GlueOps::blendStyle(const std::vector<float>& sPred256,
                                                            const std::vector<float>& refS256,
                                                            float alpha, float beta) {
  requireCount("style_blend", sPred256.size(), StyleTTS2Constants::styleDim);
  requireCount("style_blend", refS256.size(), StyleTTS2Constants::styleDim);
  constexpr int half = StyleTTS2Constants::refSplit;
  BlendedStyle blended;
  blended.ref128.resize(half);
  blended.s128.resize(half);
  for (int i = 0; i < half; ++i) {
    // A weight of 1 takes the predicted style alone and 0 the reference alone; alpha 0.3 with
    // predicted 2 and reference 1 gives 0.6 + 0.7 = 1.3. Weights are not clamped, so values
    // outside 0 to 1 extrapolate.
    blended.ref128[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
    blended.s128[i] = beta * sPred256[half + i] + (1.0f - beta) * refS256[half + i];
  }
  return blended;
}

namespace {

std::int64_t shapeProduct(const std::vector<std::int64_t>& shape) {
  std::int64_t total = 1;
  // An empty shape keeps the starting 1, meaning one value. Once a dimension fails, the total
  // stays -1 even if a later dimension is 0.
  for (const auto d : shape) total = product(total, d);
  return total;
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> StyleTTS2MultiArray::makeFloat32(
    const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
  // The copy below receives a bare pointer without a length, so the counts must agree here first.
  // A failed product of -1 can never equal a vector's size.
  if (shapeProduct(shape) != static_cast<std::int64_t>(values.size())) {
    throw StyleTTS2Error::invalidTensorShape("multiarray", ml::shapeText(shape),
                                             count(static_cast<std::int64_t>(values.size())));
  }
  auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);
  array->copyFromFloats(values.data());
  return array;
}

std::shared_ptr<coreml::MLMultiArray> StyleTTS2MultiArray::makeInt32(
    const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape) {
  if (shapeProduct(shape) != static_cast<std::int64_t>(values.size())) {
    throw StyleTTS2Error::invalidTensorShape("multiarray", ml::shapeText(shape),
                                             count(static_cast<std::int64_t>(values.size())));
  }
  auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::int32);
  array->copyFromInt32(values.data());
  return array;
}

std::vector<float> StyleTTS2MultiArray::extractFloats(const coreml::MLMultiArray& array) {
  // Strided arrays are read through their strides, never past their storage.
  return array.toFloats();
}

std::vector<std::int64_t> StyleTTS2MultiArray::shape(const coreml::MLMultiArray& array) {
  return array.shape();
}

}  // namespace drovan
