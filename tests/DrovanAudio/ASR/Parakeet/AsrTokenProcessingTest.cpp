/*
 * Checks the steps between decoded token ids and readable output: joining pieces into text,
 * scoring, timing each token, dropping unknown tokens, and finding where the last word begins. One
 * manager is built for the whole suite and the tests reach it through a const reference. Expected
 * times are worked out from encoder frames of 0.08 seconds.
 */
#include <gtest/gtest.h>

#include "AsrManagerTestSupport.h"

namespace {

using drovan::AsrManager;
using drovan::AsrModelVersion;
using namespace asrtest;

class AsrTokenProcessingTest : public ::testing::Test {
 protected:
  // Released from its unique_ptr because the static member is a raw pointer; TearDownTestSuite is
  // what frees it.
  static void SetUpTestSuite() { manager_ = manager(bundle()).release(); }
  static void TearDownTestSuite() { delete manager_; }
  static AsrManager* manager_;
  const AsrManager& m() const { return *manager_; }
};
AsrManager* AsrTokenProcessingTest::manager_ = nullptr;

TEST_F(AsrTokenProcessingTest, TextAndConfidence) {
  EXPECT_EQ(m().convertTokensToText(ids({"▁hello", ",", "▁world", "<unk>"})), "hello, world");
  EXPECT_EQ(m().convertTokensToText({tb::token("▁hello"), 9999999, tb::token("s")}), "hellos");
  EXPECT_EQ(m().convertTokensToText({}), "");

  // Three scores for three tokens give their mean, 2.7 / 3 = 0.9. Setting the flag gives 0.1, a
  // count that disagrees with the number of scores gives 0.5, and a mean of 0.05 is raised to 0.1.
  EXPECT_FLOAT_EQ(m().calculateConfidence(3, false, {0.9f, 0.8f, 1.0f}), 0.9f);
  EXPECT_FLOAT_EQ(m().calculateConfidence(3, true, {0.9f, 0.8f, 1.0f}), 0.1f);
  EXPECT_FLOAT_EQ(m().calculateConfidence(3, false, {0.9f, 0.8f}), 0.5f);
  EXPECT_FLOAT_EQ(m().calculateConfidence(1, false, {0.05f}), 0.1f);
}

TEST_F(AsrTokenProcessingTest, TimingsFollowFramesDurationsAndTheEmissionDelay) {
  const int a = tb::token("▁a");
  const int cat = tb::token("▁cat");
  struct Case {
    std::optional<std::string> delay;
    std::vector<int> frames;
    std::vector<int> durations;
    std::vector<std::pair<double, double>> spans;
  };
  // Unset, the delay is one frame: frame 10 starts at (10 - 1) * 0.08 = 0.72, and a duration of 3
  // ends it at 0.96. Frame 0 stays at 0.0 instead of going negative. Without durations a token
  // ends where the next one starts, and the last one lasts one frame, as does a duration of 0.
  // Text that is no number falls back to the default, while -2 moves frame 10 to 12 * 0.08 = 0.96.
  const std::vector<Case> cases{
      {std::nullopt, {10}, {3}, {{0.72, 0.96}}},
      {std::nullopt, {0}, {1}, {{0.0, 0.08}}},
      {std::nullopt, {10, 11}, {}, {{0.72, 0.80}, {0.80, 0.88}}},
      {std::nullopt, {10, 30}, {}, {{0.72, 2.32}, {2.32, 2.40}}},
      {"0", {10}, {0}, {{0.80, 0.88}}},
      {"not a number", {10}, {3}, {{0.72, 0.96}}},
      {"-2", {10}, {1}, {{0.96, 1.04}}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TDT_EMISSION_DELAY_FRAMES", c.delay);
    std::vector<int> tokens(c.frames.size(), a);
    auto timings = m().createTokenTimings(tokens, c.frames,
                                          std::vector<float>(c.frames.size(), 0.5f), c.durations);
    ASSERT_EQ(timings.size(), c.spans.size());
    for (std::size_t i = 0; i < timings.size(); ++i) {
      EXPECT_NEAR(timings[i].startTime, c.spans[i].first, 1e-9)
          << c.delay.value_or("default") << " " << i;
      EXPECT_NEAR(timings[i].endTime, c.spans[i].second, 1e-9)
          << c.delay.value_or("default") << " " << i;
    }
  }
  ScopedEnv env("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
  // Sorted by frame; equal frames keep their order; unknown ids get a made-up text.
  auto timings = m().createTokenTimings({cat, a, 7777777}, {20, 5, 5}, {0.1f, 0.2f, 0.3f}, {});
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[0].token, " a");
  EXPECT_EQ(timings[1].token, "token_7777777");
  EXPECT_EQ(timings[2].token, " cat");
  EXPECT_FLOAT_EQ(timings[2].confidence, 0.1f);
  // Two tokens with one frame cannot be paired, so the result is empty rather than partly timed.
  EXPECT_TRUE(m().createTokenTimings({a, cat}, {1}, {0.5f, 0.5f}, {}).empty());
}

TEST_F(AsrTokenProcessingTest, UnknownTokensAreRemovedFromEveryMatchingList) {
  const int unk = tb::token("<unk>");
  auto kept = m().removeUnknownTokens({1, unk, 2}, {3, 4, 5}, {0.1f, 0.2f, 0.3f}, {});
  EXPECT_EQ(kept.tokenIds, (std::vector<int>{1, 2}));
  EXPECT_EQ(kept.timestamps, (std::vector<int>{3, 5}));
  EXPECT_EQ(kept.confidences, (std::vector<float>{0.1f, 0.3f}));
  EXPECT_TRUE(kept.durations.empty());
  // With nothing to remove, lists whose lengths disagree come back as they were.
  auto unchanged = m().removeUnknownTokens({1, 2}, {3}, {}, {1, 1});
  EXPECT_EQ(unchanged.timestamps, (std::vector<int>{3}));
}

TEST_F(AsrTokenProcessingTest, WordBoundariesAndTokenMatching) {
  using T = AsrManager::TimedToken;
  EXPECT_FALSE(AsrManager::timedTokensMatch(T{5, 100}, T{5, 103}, 2));
  EXPECT_TRUE(AsrManager::timedTokensMatch(T{5, 100}, T{5, 103}, 3));
  // A frame of -1 stands for no known time, so the ids alone decide, even with a tolerance of 0.
  EXPECT_TRUE(AsrManager::timedTokensMatch(T{5, -1}, T{5, 400}, 0));
  EXPECT_FALSE(AsrManager::timedTokensMatch(T{5, 1}, T{6, 1}, 3));
  auto frames = [](const std::vector<T>& pairs) {
    std::vector<std::pair<int, int>> out;
    for (const auto& p : pairs) out.emplace_back(p.token, p.frame);
    return out;
  };
  using Pairs = std::vector<std::pair<int, int>>;
  // One frame for two tokens is a mismatch, so both tokens get -1 instead of a guessed pairing.
  EXPECT_EQ(frames(AsrManager::timedTokens({1, 2}, std::vector<int>{7})),
            (Pairs{{1, -1}, {2, -1}}));
  EXPECT_EQ(frames(AsrManager::timedTokens({1, 2}, std::vector<int>{7, 8})),
            (Pairs{{1, 7}, {2, 8}}));
  EXPECT_TRUE(AsrManager::timedTokens({}, std::nullopt).empty());

  EXPECT_EQ(AsrManager::lastWordStartIndex({"▁the", "▁cat", "s"}), 1);
  // A start at index 0 yields no value: there is no earlier word to keep in front of it.
  EXPECT_EQ(AsrManager::lastWordStartIndex({"▁cats"}), std::nullopt);
  EXPECT_EQ(AsrManager::lastWordStartIndex({"a", " b"}), 1);
  EXPECT_EQ(m().trailingWordText(ids({"▁the", "▁cat", "s"})), "cats");
  EXPECT_EQ(m().trailingWordStartIndex(ids({"▁the", "▁cat", "s"}), {}), 1);
  // These pieces carry no word marks. The expected start, index 2 at frame 30, lies 12 frames
  // before the last token, while frame 20 lies 22 before it and is left out.
  EXPECT_EQ(AsrManager::trailingWordStartIndex({"a", "b", "c", "d", "e"}, {3, 20, 30, 31, 42},
                                               AsrModelVersion::tdtJa),
            2);
  EXPECT_EQ(AsrManager::trailingWordStartIndex({"a", "b"}, {3}, AsrModelVersion::tdtJa), 0);

  // Empty and unknown pieces are passed over, so the unmarked "ing" decides.
  EXPECT_TRUE(AsrManager::firstPieceContinuesWord({"", "<unk>", "ing"}, std::nullopt));
  EXPECT_FALSE(AsrManager::firstPieceContinuesWord({"▁go"}, std::nullopt));
  EXPECT_FALSE(AsrManager::firstPieceContinuesWord({" go"}, std::nullopt));
  EXPECT_FALSE(AsrManager::firstPieceContinuesWord({"ing"}, AsrModelVersion::tdtJa));
  EXPECT_TRUE(AsrManager::containsNonPunctuationScalar("a,"));
  EXPECT_FALSE(AsrManager::containsNonPunctuationScalar("¿?…"));
  EXPECT_FALSE(AsrManager::containsNonPunctuationScalar(""));
}

}  // namespace
