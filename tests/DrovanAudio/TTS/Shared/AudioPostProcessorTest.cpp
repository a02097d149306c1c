/*
 * Checks that the audio filters, which rewrite a sample vector in place, give known first outputs,
 * cope with very short inputs and combine in a fixed order. The chain function is compared sample
 * for sample with the same filters called by hand, so a change to its order or to its 80, 6000 and
 * 10000 Hz settings fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "TTS/Shared/AudioPostProcessor.h"

namespace drovan {
namespace audio_post_processor_test {
namespace {

namespace post = AudioPostProcessor;

TEST(AudioPostProcessorTest, CoefficientsMatchTheReferenceValues) {
  // The high-pass's first output for a unit step after a zero sample is α itself.
  std::vector<float> step = {0.0f, 1.0f};
  // With the earlier input and output at zero, y[1] = α(y[0] + x[1] − x[0]) = α, and α = 1 / (1 +
  // 2π·80/24000) ≈ 0.97949.
  post::removeRumble(step, 24000.0f, 80.0f);
  EXPECT_EQ(step[1], 0.9794857f);

  // The shelf's first output for a unit impulse is b0.
  std::vector<float> impulse = {1.0f, 0.0f, 0.0f};
  post::deEss(impulse, 24000.0f, 6000.0f, -3.0f);
  EXPECT_EQ(impulse[0], 0.84139514f);
}

TEST(AudioPostProcessorTest, ShortInputsAndConstantSignals) {
  for (std::size_t size : {0u, 1u}) {
    std::vector<float> samples(size, 0.5f);
    post::applyTtsPostProcessing(samples, 24000.0f, -6.0f, true);
    post::deEss(samples, 24000.0f, 6000.0f, -6.0f);
    EXPECT_EQ(samples, std::vector<float>(size, 0.5f));
  }
  std::vector<float> two = {0.5f, 0.25f};
  // Two samples are still too few for the shelf, while the smoother already changes the second
  // one.
  post::deEss(two, 24000.0f, 6000.0f, -6.0f);
  EXPECT_EQ(two, (std::vector<float>{0.5f, 0.25f}));
  post::smoothHighFrequencies(two, 24000.0f, 10000.0f);
  EXPECT_EQ(two[0], 0.5f);
  EXPECT_NE(two[1], 0.25f);

  std::vector<float> constant(64, 0.3f);
  // The running output starts at zero although the first sample stays in the buffer, so each later
  // output is α(0 + 0.3 − 0.3) = 0.
  post::removeRumble(constant, 16000.0f, 80.0f);
  EXPECT_EQ(constant[0], 0.3f);
  for (std::size_t i = 1; i < constant.size(); ++i) EXPECT_EQ(constant[i], 0.0f) << i;

  std::vector<float> flat(64, 0.3f);
  post::smoothHighFrequencies(flat, 16000.0f, 10000.0f);
  for (float v : flat) EXPECT_FLOAT_EQ(v, 0.3f);
}

TEST(AudioPostProcessorTest, ZeroGainShelfIsTransparentAndChainStepsFollowTheArguments) {
  std::vector<float> signal(256);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    signal[i] = std::sin(0.37f * static_cast<float>(i)) + 0.2f * std::cos(2.9f * i);
  }
  auto shelved = signal;
  post::deEss(shelved, 24000.0f, 6000.0f, 0.0f);
  for (std::size_t i = 0; i < signal.size(); ++i) EXPECT_NEAR(shelved[i], signal[i], 1e-5f);

  auto onlyRumble = signal;
  post::removeRumble(onlyRumble, 24000.0f, 80.0f);
  // An amount that is not below zero skips the de-esser, and NaN counts as such because it
  // compares false with zero.
  for (float amount : {0.0f, 3.0f, NAN}) {
    auto chained = signal;
    post::applyTtsPostProcessing(chained, 24000.0f, amount, false);
    EXPECT_EQ(chained, onlyRumble) << amount;
  }
  auto full = onlyRumble;
  post::deEss(full, 24000.0f, 6000.0f, -4.0f);
  post::smoothHighFrequencies(full, 24000.0f, 10000.0f);
  auto chained = signal;
  post::applyTtsPostProcessing(chained, 24000.0f, -4.0f, true);
  EXPECT_EQ(chained, full);
}

}  // namespace
}  // namespace audio_post_processor_test
}  // namespace drovan
