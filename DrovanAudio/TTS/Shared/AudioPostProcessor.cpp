/*
 * Filters speech samples in place, one pass per filter, with the filter state held in local
 * variables. applyTtsPostProcessing chains the three filters, so each later one works on what the
 * earlier ones wrote. No state survives a call: audio passed in separate chunks starts each filter
 * afresh at every chunk.
 */
#include "TTS/Shared/AudioPostProcessor.h"

#include <cmath>
#include <cstddef>

namespace drovan::AudioPostProcessor {

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount,
                            bool smoothing) {
  removeRumble(samples, sampleRate, 80.0f);
  if (deEssAmount < 0.0f) deEss(samples, sampleRate, 6000.0f, deEssAmount);
  if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

// Each output is alpha times the previous output plus the input's change, so a constant offset
// gives 0 from the second sample on. At 24000 Hz and 80 Hz, alpha is about 0.98.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float rc = 1.0f / (twoPi * cutoffHz);
  const float alpha = rc / (1.0f / sampleRate + rc);
  float previousOutput = 0.0f;
  float previousInput = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // The raw input is kept before the slot is overwritten, since the next step needs the
    // unfiltered value.
    const float x = samples[i];
    const float y = alpha * (previousOutput + x - previousInput);
    samples[i] = y;
    previousInput = x;
    previousOutput = y;
  }
}

void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float rc = 1.0f / (twoPi * cutoffHz);
  const float dt = 1.0f / sampleRate;
  const float alpha = dt / (dt + rc);
  float previousOutput = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float y = (1.0f - alpha) * previousOutput + alpha * samples[i];
    samples[i] = y;
    previousOutput = y;
  }
}

void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
  if (samples.size() < 3) return;
  // The shelf's full gain is a squared, hence 40 and not 20: -6 dB gives a of about 0.708 and a
  // gain of about 0.5 at the top, while the lowest frequencies keep gain 1.
  const float a = std::pow(10.0f, reductionDb / 40.0f);
  const float omega = twoPi * cutoffHz / sampleRate;
  const float c = std::cos(omega);
  const float alpha = std::sin(omega) / 1.414f;
  const float k = 2.0f * std::sqrt(a) * alpha;

  // Every other coefficient is divided by a0, so the loop needs no division.
  const float a0 = (a + 1.0f) - (a - 1.0f) * c + k;
  const float b0 = a * ((a + 1.0f) + (a - 1.0f) * c + k) / a0;
  const float b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c) / a0;
  const float b2 = a * ((a + 1.0f) + (a - 1.0f) * c - k) / a0;
  const float a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c) / a0;
  const float a2 = ((a + 1.0f) - (a - 1.0f) * c - k) / a0;

  // Transposed direct form II.
  float s1 = 0.0f;
  float s2 = 0.0f;
  for (float& sample : samples) {
    const float x = sample;
    const float y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    sample = y;
  }
}

}  // namespace drovan::AudioPostProcessor
