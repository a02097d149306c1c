#pragma once

#include <span>

namespace drovan {

// Small in-place filters for synthesized mono speech at any sample rate: rumble removal
// (one-pole high-pass), de-essing (high-shelf biquad) and smoothing of the highest
// frequencies (one-pole low-pass). All arithmetic is 32-bit float, without fused
// multiply-adds, so results are the same on every machine.
namespace AudioPostProcessor {

// 2π as the 32-bit float the filters use.
inline constexpr float twoPi = 6.2831855f;

// Rumble removal at 80 Hz; then, only for a negative amount, a 6 kHz shelf of that many dB;
// then, when asked, smoothing above 10 kHz.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount,
                            bool smoothing);
// High shelf at `cutoffHz` with gain `reductionDb` (negative cuts); fewer than 3 samples stay.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);
// One-pole low-pass; fewer than 2 samples stay, the first sample is never changed.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);
// One-pole high-pass; fewer than 2 samples stay, the first sample is never changed.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);

}  // namespace AudioPostProcessor
}  // namespace drovan
