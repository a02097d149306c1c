/*
 * Compares the seeded Gaussian generator with a separate Python implementation, then checks how
 * seed 0 is treated and how far the state advances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TTS/Brennic/BrennicNoise.h"
#include "process/Subprocess.h"

namespace drovan {
namespace {

std::vector<float> referenceNoise(std::uint64_t seed, int count) {
  const auto result = testsupport::run(
      {"/usr/bin/python3",
       std::string(DROVAN_SOURCE_DIR) + "/tests/fixtures/tts/brennic_noise_reference.py",
       std::to_string(seed), std::to_string(count)});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::vector<float> values;
  std::istringstream lines(result.out);
  double value = 0;
  while (lines >> value) values.push_back(static_cast<float>(value));
  return values;
}

TEST(BrennicNoiseTest, MatchesAnIndependentGeneratorKeepingTheSineHalf) {
  for (const std::uint64_t seed :
       {std::uint64_t{0}, std::uint64_t{7}, std::numeric_limits<std::uint64_t>::max()}) {
    // An odd count ends inside a pair, so a value kept back from the previous draw is covered as
    // well as a fresh one.
    const auto expected = referenceNoise(seed, 65);
    ASSERT_EQ(expected.size(), 65u);
    BrennicNoise noise(seed);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The tolerance has an absolute part for values near zero and a relative part that grows
      // with larger ones.
      ASSERT_NEAR(noise.nextGaussian(), expected[i], 2e-6f * (1.0f + std::fabs(expected[i])))
          << "seed " << seed << " value " << i;
    }
  }
  // Seed 0 is replaced by this constant, which is also the step per draw: start plus eight steps
  // gives nine times the constant, modulo 2^64.
  BrennicNoise zero(0), replaced(0x9E3779B97F4A7C15ull), other(1);
  bool differs = false;
  for (int i = 0; i < 8; ++i) {
    const float z = zero.nextGaussian();
    EXPECT_EQ(z, replaced.nextGaussian());
    differs = differs || z != other.nextGaussian();
  }
  EXPECT_TRUE(differs);
  // Eight values are four pairs: eight draws.
  EXPECT_EQ(zero.state(), 0x9E3779B97F4A7C15ull * 9);
}

}  // namespace
}  // namespace drovan
