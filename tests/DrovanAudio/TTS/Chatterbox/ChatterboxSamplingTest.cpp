#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "TTS/Chatterbox/ChatterboxAlignmentAnalyzer.h"
#include "TTS/Chatterbox/ChatterboxRandom.h"
#include "TTS/Chatterbox/ChatterboxSampler.h"

namespace drovan {
namespace chatterbox_sampling_test {

using ChatterboxSampler::sampleToken;

TEST(ChatterboxRandom, FollowsSplitMix64AndBoxMuller) {
  // The published SplitMix64 outputs from seed 0.
  const std::uint64_t outputs[] = {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull,
                                   0x06C45D188009454Full};
  ChatterboxRandom random{0};
  for (auto z : outputs) EXPECT_EQ(random.nextUniform(), static_cast<double>(z >> 11) * 0x1.0p-53);
  EXPECT_EQ(random.state, 3 * 0x9E3779B97F4A7C15ull);

  ChatterboxRandom a{42}, b{42};
  for (int i = 0; i < 100; ++i) {
    const double u1 = b.nextUniform(), u2 = b.nextUniform();
    const auto expected = static_cast<float>(std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) *
                                             std::cos(6.283185307179586 * u2));
    ASSERT_EQ(a.nextNormal(), expected) << i;
  }
  EXPECT_EQ(a.state, b.state);

  // The normals look standard over many draws.
  ChatterboxRandom c{7};
  double sum = 0, squares = 0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double v = c.nextNormal();
    sum += v;
    squares += v * v;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(squares / n, 1.0, 0.02);
}

struct Draw {
  int token;
  std::vector<float> logits;
  std::uint64_t stateAfter;
};

Draw draw(std::vector<float> logits, std::vector<int> history, std::uint64_t seed,
          float temperature, float penalty, float minP, float topP) {
  ChatterboxRandom random{seed};
  const int token = sampleToken(logits, history, random, temperature, penalty, minP, topP);
  return {token, std::move(logits), random.state};
}

std::array<int, 4> histogram(const std::vector<float>& logits, float minP, float topP) {
  std::array<int, 4> counts{};
  for (std::uint64_t seed = 0; seed < 4000; ++seed) {
    ++counts[static_cast<std::size_t>(draw(logits, {}, seed, 1, 1, minP, topP).token)];
  }
  return counts;
}

TEST(ChatterboxSampler, PenaltyAndTemperatureEditTheLogits) {
  // Each distinct history token once; negative logits multiplied, others (zero too) divided.
  auto d = draw({4, -1, 0, 3}, {0, 0, 1, 2}, 1, 1, 2, 0, 1);
  EXPECT_EQ(d.logits, (std::vector<float>{2, -2, 0, 3}));
  EXPECT_EQ(d.stateAfter, 1 + 0x9E3779B97F4A7C15ull);

  d = draw({4, -1, 0, 3}, {9999}, 1, 0.5f, 1, 0, 1);
  EXPECT_EQ(d.logits, (std::vector<float>{8, -2, 0, 6}));

  // Temperature 0 acts as 1e-6: practically greedy, still one draw.
  for (std::uint64_t seed : {0ull, 5ull, 77ull}) {
    d = draw({1.0f, 1.0001f, 0.5f}, {}, seed, 0, 1, 0, 1);
    EXPECT_EQ(d.token, 1);
    EXPECT_EQ(d.stateAfter, seed + 0x9E3779B97F4A7C15ull);
  }

  // The analyzer's forced end survives the penalty and temperature.
  std::vector<float> forced(8194, -32768.0f);
  forced[6562] = 32768.0f;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    EXPECT_EQ(draw(forced, {6561, 12, 12, 6562}, seed, 0.8f, 2, 0.05f, 1).token, 6562);
  }
}

TEST(ChatterboxSampler, DrawsFromTheRemainingMass) {
  // Plain softmax of [0, ln 3]: 0 when the uniform is at most 1/4.
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    ChatterboxRandom copy{seed};
    const float r = static_cast<float>(copy.nextUniform());
    EXPECT_EQ(draw({0, std::log(3.0f)}, {}, seed, 1, 1, 0, 1).token, r <= 0.25f ? 0 : 1) << seed;
  }

  const std::vector<float> logits = {std::log(100.0f), std::log(4.0f), std::log(6.0f),
                                     std::log(90.0f)};
  const auto plain = histogram(logits, 0, 1);
  EXPECT_GT(plain[1], 0);
  EXPECT_GT(plain[2], 0);
  // Min-p 0.05: only the token under 5 % of the best one's probability goes.
  const auto minP = histogram(logits, 0.05f, 1);
  EXPECT_EQ(minP[1], 0);
  EXPECT_GT(minP[2], 0);
  // Top-p 0.9: the two most probable reach 0.95, the crossing token included.
  const auto topP = histogram(logits, 0, 0.9f);
  EXPECT_EQ(topP[1] + topP[2], 0);
  EXPECT_NEAR(topP[0] / 4000.0, 0.5 / 0.95, 0.03);
  // Ties keep ascending index order.
  const auto ties = histogram({0, 0, 0, 0}, 0, 0.5f);
  EXPECT_GT(ties[0], 0);
  EXPECT_GT(ties[1], 0);
  EXPECT_EQ(ties[2] + ties[3], 0);
}

// Rows of `length` keys with `value` at key `hot` (relative to the text start).
std::vector<float> row(int length, int textStart, int hot, float value = 1.0f) {
  std::vector<float> r(static_cast<std::size_t>(length), 0.0f);
  r[static_cast<std::size_t>(textStart + hot)] = value;
  return r;
}

float stepEos(ChatterboxAlignmentAnalyzer& analyzer, const std::vector<std::vector<float>>& rows,
              std::optional<int> token) {
  std::vector<float> logits(8194, 1.0f);
  std::vector<std::span<const float>> views(rows.begin(), rows.end());
  analyzer.step(logits, views, token);
  return logits[6562];
}

TEST(ChatterboxAlignmentAnalyzer, FirstStepSeesOnlyTheFirstPosition) {
  ChatterboxAlignmentAnalyzer analyzer(4, 14, 6562);
  EXPECT_EQ(stepEos(analyzer, {row(20, 4, 5), row(20, 4, 9)}, 6561), -32768.0f);
  ASSERT_EQ(analyzer.alignment.size(), 2u);
  EXPECT_EQ(analyzer.alignment[1], std::vector<float>(10, 0.0f));
  EXPECT_EQ(analyzer.textPosition, 0);
  EXPECT_EQ(analyzer.currFramePos, 1);
  EXPECT_FALSE(analyzer.complete);

  ChatterboxAlignmentAnalyzer starting(4, 14, 6562);
  stepEos(starting, {row(20, 4, 0)}, 6561);
  EXPECT_TRUE(starting.started);
}

TEST(ChatterboxAlignmentAnalyzer, AcceptsOnlyShortMoves) {
  const struct {
    int to;
    int expected;
  } moves[] = {{17, 10}, {16, 16}, {7, 7}, {6, 10}};
  for (const auto& m : moves) {
    ChatterboxAlignmentAnalyzer analyzer(0, 40, 6562);
    analyzer.currFramePos = 30;
    analyzer.textPosition = 10;
    stepEos(analyzer, {row(40, 0, m.to)}, 5);
    EXPECT_EQ(analyzer.textPosition, m.expected) << m.to;
  }
}

TEST(ChatterboxAlignmentAnalyzer, SuppressesAndForcesTheEnd) {
  // Short texts (S ≤ 5) never suppress.
  ChatterboxAlignmentAnalyzer shortText(2, 7, 6562);
  EXPECT_EQ(stepEos(shortText, {row(7, 2, 0)}, 6561), 1.0f);

  // A token fed twice in a row forces the end, even while suppression holds.
  ChatterboxAlignmentAnalyzer repeat(0, 20, 6562);
  const std::pair<int, float> steps[] = {{6561, -32768.0f}, {5, -32768.0f}, {5, 32768.0f}};
  for (const auto& [token, eos] : steps) EXPECT_EQ(stepEos(repeat, {row(20, 0, 0)}, token), eos);

  // After completion, a tail adding up to 5 on one of the last three positions forces.
  ChatterboxAlignmentAnalyzer tail(0, 10, 6562);
  tail.currFramePos = 50;
  tail.textPosition = 7;
  std::vector<float> eos;
  for (int i = 0; i < 7; ++i) eos.push_back(stepEos(tail, {row(10, 0, 9)}, 100 + i));
  EXPECT_TRUE(tail.complete);
  EXPECT_EQ(tail.completedAt, 1u);
  EXPECT_EQ(eos, (std::vector<float>{1, 1, 1, 1, 1, 32768, 32768}));

  // After completion, attention back on early text adding up to more than 5 forces.
  ChatterboxAlignmentAnalyzer back(0, 10, 6562);
  back.currFramePos = 50;
  back.textPosition = 7;
  stepEos(back, {row(10, 0, 9)}, 100);
  eos.clear();
  for (int i = 0; i < 7; ++i) {
    eos.push_back(stepEos(back, {row(10, 0, 1), row(10, 0, 9, 0.5f)}, 200 + i));
  }
  EXPECT_EQ(eos, (std::vector<float>{1, 1, 1, 1, 1, 32768, 32768}));

  // The token window keeps the last eight.
  ChatterboxAlignmentAnalyzer window(0, 3, 6562);
  for (int i = 0; i < 12; ++i) stepEos(window, {row(3, 0, 0)}, i);
  EXPECT_EQ(window.generatedTokens, (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11}));
}

}  // namespace chatterbox_sampling_test
}  // namespace drovan
