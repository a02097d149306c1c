/*
 * Checks the numeric core of LuxTTS through static functions of LuxTtsSolver: the time grid and
 * Euler update, the spread of frames over tokens, the length estimate and its limits, id narrowing
 * and seeded noise. The tests share no state and load no model. Expected values are worked out by
 * hand, except for the noise, which is compared with the output of a Python script run as a child
 * process. Refusals are checked through the LuxTtsError kind, its message or the numbers it
 * carries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsSolver.h"
#include "foundation/TemporaryDirectory.h"
#include "process/Subprocess.h"

namespace drovan {
namespace luxtts_solver_test {

TEST(LuxTtsSolverTest, TimeGridAndAnchoredEulerUpdate) {
  // Four steps need five points. Even times u are bent by 0.5u / (1 − 0.5u), so 0.25 becomes 0.125
  // / 0.875 = 1/7 and 0.75 becomes 0.375 / 0.625 = 0.6, while 0 and 1 stay in place.
  const auto grid = LuxTtsSolver::timeSteps(4, 0.5);
  const std::vector<double> expected = {0.0, 1.0 / 7.0, 1.0 / 3.0, 0.6, 1.0};
  ASSERT_EQ(grid.size(), expected.size());
  for (std::size_t i = 0; i < grid.size(); ++i) EXPECT_NEAR(grid[i], expected[i], 1e-15) << i;
  EXPECT_EQ(LuxTtsSolver::timeSteps(1, 0.5), (std::vector<double>{0.0, 1.0}));

  // x1 = x + (1 − tCur)·v; x0 = x − tCur·v; mid-steps blend them by tNext.
  const std::vector<double> x = {1.0, -2.0}, v = {4.0, 0.5};
  // The final step returns x1 itself: 1 + 0.4 × 4 = 2.6 for the first element.
  EXPECT_EQ(LuxTtsSolver::anchorEulerUpdate(x, v, 0.6, 1.0, true),
            (std::vector<double>{1.0 + 0.4 * 4.0, -2.0 + 0.4 * 0.5}));
  // For the first element x0 = 1 − 0.25 × 4 = 0 and x1 = 1 + 0.75 × 4 = 4, so the blend at tNext
  // 0.5 is 2.
  const auto mid = LuxTtsSolver::anchorEulerUpdate(x, v, 0.25, 0.5, false);
  EXPECT_DOUBLE_EQ(mid[0], 0.5 * (1.0 - 1.0) + 0.5 * (1.0 + 3.0));
  EXPECT_DOUBLE_EQ(mid[1], 0.5 * (-2.0 - 0.125) + 0.5 * (-2.0 + 0.375));
}

TEST(LuxTtsSolverTest, TokensIndexSpreadsFramesAndRefusesLessThanOnePerToken) {
  // 25 / 10 gives two whole frames per token, which covers frames 0 to 19. The five left over get
  // index 10, one past the last token, which is the pad slot.
  const auto index = LuxTtsSolver::tokensIndex(10, 25);
  ASSERT_EQ(index.size(), 25u);
  for (std::int64_t f = 0; f < 20; ++f) EXPECT_EQ(index[f], f / 2) << f;
  for (std::int64_t f = 20; f < 25; ++f) EXPECT_EQ(index[f], 10) << f;
  EXPECT_EQ(LuxTtsSolver::tokensIndex(3, 3), (std::vector<std::int64_t>{0, 1, 2}));
  try {
    LuxTtsSolver::tokensIndex(11, 10);
    ADD_FAILURE();
  } catch (const LuxTtsError& error) {
    EXPECT_EQ(error.errorCase(), LuxTtsError::Kind::degenerateDuration);
    EXPECT_EQ(error.featuresLength(), 10);
    EXPECT_EQ(error.tokensCount(), 11);
  }
}

TEST(LuxTtsSolverTest, DurationEstimateIsComparedAsAFloatBeforeAnyIntegerUse) {
  // 94 frames over 20 prompt tokens, 30 text tokens: ⌈141 / speed⌉ more frames.
  const struct {
    double speed;
    std::int64_t features;
  } fits[] = {{1.0, 94 + 141}, {2.0, 94 + 71}, {0.5, 94 + 282}, {1.3, 94 + 109}};
  // The last case divides 141 by 1.3, which is 108.46 and rounds up to 109.
  for (const auto& c : fits) {
    EXPECT_EQ(LuxTtsSolver::featuresLength(94, 20, 30, c.speed), c.features) << c.speed;
  }
  // 1000 / 1000 × 24 adds 24 frames, so the sum lands exactly on the limit of 1024 and is still
  // accepted.
  EXPECT_EQ(LuxTtsSolver::featuresLength(1000, 1000, 24, 1.0), 1024);
  // A tiny or denormal speed would overflow an integer conversion: refused as too long.
  for (const double speed : {1e-300, std::numeric_limits<double>::denorm_min(), 0.13}) {
    try {
      LuxTtsSolver::featuresLength(94, 20, 30, speed);
      ADD_FAILURE() << speed;
    } catch (const LuxTtsError& error) {
      EXPECT_EQ(error.errorCase(), LuxTtsError::Kind::inputTooLong);
      EXPECT_NE(error.description().find(" > 1024 frames (shorter text or shorter prompt "
                                         "required)"),
                std::string::npos)
          << error.description();
      // Every digit of the estimate is written, however many there are.
      const auto& text = error.description();
      // 16 is the length of "features length ". The smallest denormal speed makes the estimate
      // infinite, and stod reads that back as infinity, so the comparison holds there too.
      const auto from = text.find("features length ") + 16;
      EXPECT_EQ(std::stod(text.substr(from, text.find(" > ") - from)),
                94 + LuxTtsSolver::generatedFrames(94, 20, 30, speed))
          << text;
    }
  }
  EXPECT_TRUE(std::isinf(LuxTtsSolver::generatedFrames(94, 20, 30, 1e-320)));
}

TEST(LuxTtsSolverTest, VocoderBucketsAndThirtyTwoBitIds) {
  const struct {
    std::int64_t frames;
    int bucket;
  } fits[] = {{2, 282}, {282, 282}, {283, 555}, {555, 555}};
  // The smallest bucket that holds the frames is chosen, so 282 still fits the first one and 283
  // moves to 555.
  for (const auto& c : fits) EXPECT_EQ(LuxTtsSolver::vocoderBucket(c.frames), c.bucket) << c.frames;
  try {
    LuxTtsSolver::vocoderBucket(556);
    ADD_FAILURE();
  } catch (const LuxTtsError& error) {
    EXPECT_EQ(error.description(),
              "LuxTTS input exceeds the fixed CoreML shape bucket: generated frames 556 exceed "
              "the largest vocoder bucket (555)");
  }

  // Both ends of the 32-bit range are valid ids; the loop below steps one past each of them.
  EXPECT_EQ(LuxTtsSolver::int32TokenIds({0, -2147483648LL, 2147483647LL}),
            (std::vector<std::int32_t>{0, INT32_MIN, INT32_MAX}));
  // 2^32 + 5 would narrow to 5, another token: refused instead.
  for (const std::int64_t id : {4294967301LL, 2147483648LL, -2147483649LL}) {
    try {
      LuxTtsSolver::int32TokenIds({1, id});
      ADD_FAILURE() << id;
    } catch (const LuxTtsError& error) {
      EXPECT_EQ(error.description(), "LuxTTS tokenizer failure: token id " + std::to_string(id) +
                                         " does not fit a 32-bit integer");
    }
  }
}

TEST(LuxTtsSolverTest, NoiseMatchesPythonAndSeedZeroStandsForItsReplacement) {
  foundation::TemporaryDirectory dir("luxtts-noise-");
  for (const std::uint64_t seed : {42ull, 1ull, 0xFFFFFFFFFFFFFFFFull}) {
    const auto out = dir.path() / "noise.f32";
    const auto run = testsupport::run(
        {"/usr/bin/python3",
         std::string(DROVAN_SOURCE_DIR) + "/tests/fixtures/tts/luxtts_noise_reference.py",
         std::to_string(seed), "1000", out.string()});
    // Every seed writes to the same path, so the run must have succeeded before the file is read,
    // or the bytes of an earlier seed could be compared.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::ifstream in(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> expected(bytes.size() / 4);
    // The reference file is raw 32-bit floats, four bytes per value, copied without any byte
    // swapping.
    std::memcpy(expected.data(), bytes.data(), bytes.size());
    const auto noise = LuxTtsSolver::gaussianNoise(seed, 1000);
    ASSERT_EQ(noise.size(), expected.size());
    for (std::size_t i = 0; i < noise.size(); ++i) {
      ASSERT_NEAR(noise[i], expected[i], 1e-6f) << seed << " at " << i;
    }
  }
  // Seed 0 has no stream of its own: it draws exactly what 0xDEADBEEFCAFEBABE draws.
  EXPECT_EQ(LuxTtsSolver::gaussianNoise(0, 64),
            LuxTtsSolver::gaussianNoise(0xDEADBEEFCAFEBABE, 64));
  // A longer draw starts with the shorter one.
  const auto longer = LuxTtsSolver::gaussianNoise(7, 300);
  EXPECT_EQ(std::vector<float>(longer.begin(), longer.begin() + 100),
            LuxTtsSolver::gaussianNoise(7, 100));
}

}  // namespace luxtts_solver_test
}  // namespace drovan
