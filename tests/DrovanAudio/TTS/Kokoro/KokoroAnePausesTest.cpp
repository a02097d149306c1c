#include <gtest/gtest.h>

#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAnePauses.h"
#include "TTS/Kokoro/KokoroAneVocab.h"

namespace drovan {
namespace kokoro_ane_pauses_test {
namespace {

namespace P = KokoroAnePauses;

KokoroAneVocab vocab() {
  return KokoroAneVocab({{"a", 1}, {"b", 2}, {",", 3}, {".", 4}, {" ", 5}, {"?", 6}, {"!", 7}});
}

TEST(KokoroAnePausesTest, FramesFromMilliseconds) {
  const std::pair<double, std::int32_t> cases[] = {{0, 1},    {12, 1},       {37.5, 2}, {62.5, 3},
                                                   {500, 20}, {60000, 2000}, {-100, 1}};
  for (const auto& [ms, frames] : cases) EXPECT_EQ(P::frames(ms), frames) << ms;
}

TEST(KokoroAnePausesTest, SpansFollowTokensAndSources) {
  const auto v = vocab();
  EXPECT_TRUE(P::spans("ab, a.", v, std::nullopt, {}).empty());
  const P::PauseTable table = {{",", 8}, {".", 4}, {"?", 2}, {"!", 9}, {";", 5}};
  const auto spans = P::spans("ab, a.", v, std::nullopt, table);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (P::Span{{3, 5}, 8, {2, 4}}));  // the comma and the blank after it
  EXPECT_EQ(spans[1], (P::Span{{6, 7}, 4, {5, 6}}));
  // A blank before punctuation stays outside; "?!" is one span at the larger value; a
  // character the vocabulary lacks ("x", ";") is no token at all.
  const auto joined = P::spans("a x?;!", v, std::nullopt, table);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0], (P::Span{{3, 5}, 9, {3, 6}}));
  // With sources, only mapped offsets pause, under the source character first.
  const P::SourceMap sources = {{1, "."}};
  const auto mapped = P::spans("a,b.", v, sources, {{".", 10}});
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0], (P::Span{{2, 3}, 10, {1, 2}}));
}

TEST(KokoroAnePausesTest, AdjustDurationsAndSilence) {
  const std::vector<P::Span> spans = {{{3, 5}, 8, {2, 4}}, {{6, 7}, 4, {5, 6}}};
  std::vector<std::int32_t> durations = {2, 3, 3, 1, 1, 3, 5, 2};
  const auto ranges = P::adjustDurations(durations, spans);
  EXPECT_EQ(durations, (std::vector<std::int32_t>{2, 3, 3, 7, 1, 3, 4, 2}));
  ASSERT_EQ(ranges, (std::vector<P::SilenceRange>{{9, 15}}));

  std::vector<float> f0(50, 1.0f), n(50);
  for (int i = 0; i < 50; ++i) n[i] = static_cast<float>(i);
  P::silenceProsody(f0, n, ranges, durations);
  EXPECT_EQ(f0[17], 1.0f);
  EXPECT_EQ(f0[18], 0.0f);
  EXPECT_EQ(n[18], 46.0f);  // median of the boundary frames' noise 0…3 and 46…49
  EXPECT_EQ(n[29], 46.0f);
  EXPECT_EQ(f0[30], 1.0f);
  EXPECT_EQ(n[30], 30.0f);

  std::vector<float> odd(51, 1.0f), oddN(51, 1.0f);
  try {
    P::silenceProsody(odd, oddN, ranges, durations);
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.description(),
              "KokoroAne stage 'prosody' returned unexpected shape (expected F0/N at a multiple "
              "of 25 frames, got F0 51, N 51).");
  }
  EXPECT_EQ(odd, std::vector<float>(51, 1.0f));
}

TEST(KokoroAnePausesTest, AdjustEdgeCases) {
  struct Case {
    std::vector<std::int32_t> durations;
    P::Span span;
    std::vector<std::int32_t> expected;
    std::vector<P::SilenceRange> ranges;
  };
  const Case cases[] = {
      // 0 ms still keeps one frame per token.
      {{1, 1, 1, 1}, {{1, 3}, 1, {0, 2}}, {1, 1, 1, 1}, {}},
      // Longer than configured: shortened from the first token, never below one frame.
      {{1, 6, 4, 1}, {{1, 3}, 3, {0, 2}}, {1, 1, 2, 1}, {}},
      // Lengthened to 2: no silence; to 3: only the middle frame.
      {{1, 1, 1}, {{1, 2}, 2, {0, 1}}, {1, 2, 1}, {}},
      {{1, 1, 1}, {{1, 2}, 3, {0, 1}}, {1, 3, 1}, {{2, 3}}},
      // A span past the durations is skipped.
      {{1, 1}, {{1, 3}, 9, {0, 2}}, {1, 1}, {}},
  };
  for (const auto& c : cases) {
    auto durations = c.durations;
    EXPECT_EQ(P::adjustDurations(durations, {c.span}), c.ranges);
    EXPECT_EQ(durations, c.expected);
  }
}

TEST(KokoroAnePausesTest, SplitAtPause) {
  const std::vector<P::Span> spans = {{{3, 5}, 8, {2, 4}}, {{6, 7}, 4, {5, 6}}};
  const P::SourceMap sources = {{2, ","}, {5, "."}};
  const auto halves = P::splitAtPause("ab, a.", spans, sources);
  ASSERT_TRUE(halves);
  EXPECT_EQ((*halves)[0], (P::Half{"ab, ", P::SourceMap{{2, ","}}}));
  EXPECT_EQ((*halves)[1], (P::Half{"a.", P::SourceMap{{1, "."}}}));
  const auto bare = P::splitAtPause("ab, a.", spans, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_FALSE((*bare)[0].sources);
  // Only a pause at the very end: nothing.
  EXPECT_FALSE(P::splitAtPause("ab, a.", {spans[1]}, std::nullopt));
  // Equal distance from the middle (3): the earlier end (2) wins over 4.
  const std::vector<P::Span> tie = {{{1, 2}, 1, {1, 2}}, {{1, 2}, 1, {3, 4}}};
  const auto split = P::splitAtPause("ɑbcdef", tie, std::nullopt);
  ASSERT_TRUE(split);
  EXPECT_EQ((*split)[0].phonemes, "ɑb");
}

}  // namespace
}  // namespace kokoro_ane_pauses_test
}  // namespace drovan
