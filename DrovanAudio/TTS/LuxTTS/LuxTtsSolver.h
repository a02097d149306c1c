#pragma once

#include <cstdint>
#include <vector>

namespace drovan {

// The pure arithmetic of one LuxTTS pass: the duration estimate, the flow-matching time
// grid, the token-to-frame map, the anchored Euler update and the seeded Gaussian noise.
namespace LuxTtsSolver {

// ⌈promptFrames ÷ promptTokenCount × textTokenCount ÷ speed⌉ in 64-bit floats, in that
// order: the frames to generate for the text. Positive counts and speed expected; a tiny
// speed gives a huge or infinite value, which callers compare before any integer use.
double generatedFrames(std::int64_t promptFrames, std::int64_t promptTokenCount,
                       std::int64_t textTokenCount, double speed);

// promptFrames + generatedFrames(...). Throws LuxTtsError::inputTooLong when the sum is not
// a finite number of frames within maxFrames (the decoder's frame axis), so a tiny speed
// never reaches an integer conversion.
std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount,
                            std::int64_t textTokenCount, double speed);

// The first vocoder bucket (282, then 555) holding `generatedFrames`; inputTooLong beyond
// the largest.
int vocoderBucket(std::int64_t generatedFrames);

// The ids as the text encoder's 32-bit integers; an id outside that range is refused with
// tokenizerFailed instead of being narrowed into another token.
std::vector<std::int32_t> int32TokenIds(const std::vector<std::int64_t>& ids);

// numSteps + 1 times t(j) = tShift·u ÷ ((tShift − 1)·u + 1), u = j ÷ numSteps.
std::vector<double> timeSteps(int numSteps, double tShift);

// featuresLength entries: f ÷ a for the first a × tokensCount frames, where
// a = featuresLength ÷ tokensCount, and tokensCount (the pad slot) for the rest. Throws
// LuxTtsError::degenerateDuration when a < 1.
std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength);

// x + (1 − tCur)·v when isLast, else (1 − tNext)·(x − tCur·v) + tNext·(x + (1 − tCur)·v).
std::vector<double> anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v,
                                      double tCur, double tNext, bool isLast);

// `count` standard normal values from SplitMix64 (seed 0 stands for 0xDEADBEEFCAFEBABE):
// 53-bit uniforms, Box–Muller cosine branch in 64-bit floats, stored as 32-bit floats.
std::vector<float> gaussianNoise(std::uint64_t seed, std::size_t count);

}  // namespace LuxTtsSolver
}  // namespace drovan
