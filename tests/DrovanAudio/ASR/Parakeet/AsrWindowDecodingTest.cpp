#include <gtest/gtest.h>

#include "AsrManagerTestSupport.h"

namespace {

using drovan::AsrManager;
using namespace asrtest;
using Pieces = std::vector<std::string>;

TEST(AsrWordSeamTest, WordFunctions) {
  EXPECT_EQ(AsrManager::normalizedWord(Pieces{"▁Don", "’", "t"}), "don't");
  EXPECT_EQ(AsrManager::normalizedWord(Pieces{"▁don", "'", "t"}), "don't");
  EXPECT_EQ(AsrManager::normalizedWord(Pieces{"▁Hello", ","}), "hello");
  EXPECT_EQ(AsrManager::normalizedWord(Pieces{"▁", ".", "!"}), "");

  EXPECT_TRUE(AsrManager::isPunctuationPiece("▁,"));
  EXPECT_FALSE(AsrManager::isPunctuationPiece("▁"));
  EXPECT_FALSE(AsrManager::isPunctuationPiece("a."));
  EXPECT_TRUE(AsrManager::pieceStartsWord({"▁'", "s"}, 0));
  EXPECT_FALSE(AsrManager::pieceStartsWord({"▁'", "▁s"}, 0));
  EXPECT_FALSE(AsrManager::pieceStartsWord({"▁.", "s"}, 0));
  EXPECT_TRUE(AsrManager::pieceStartsWord({"▁"}, 0));
  EXPECT_FALSE(AsrManager::pieceStartsWord({"s"}, 0));
  EXPECT_EQ(AsrManager::wordEndIndex({"▁don", "'", "t", "▁x"}, 0), 3u);
  EXPECT_EQ(AsrManager::wordEndIndex({"▁a", ",", "b"}, 0), 1u);
  EXPECT_EQ(AsrManager::wordEndIndex({"▁a", "b", "c"}, 0), 3u);
  EXPECT_EQ(AsrManager::firstWordPieces({",", "▁jump", "s", "▁x"}), (Pieces{"▁jump", "s"}));
  EXPECT_TRUE(AsrManager::firstWordPieces({",", "s"}).empty());

  auto spans = AsrManager::wordSpans({"s", "▁the", "▁cat", "s", ".", "▁on"}, {0, 1, 2, 3, 4, 5}, 5);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1], (AsrManager::WordSpan{"cats", 2, 2}));

  EXPECT_TRUE(AsrManager::wordsSimilar("hello", "hallo"));
  EXPECT_FALSE(AsrManager::wordsSimilar("cat", "dog"));
  EXPECT_TRUE(AsrManager::wordsSimilar("ab", "abcdef"));
  EXPECT_FALSE(AsrManager::wordsSimilar("", ""));
}

AsrManager::WordSeamArguments seam(const std::vector<std::pair<const char*, int>>& previous,
                                   int restartIndex,
                                   const std::vector<std::pair<const char*, int>>& current,
                                   int stable = 0) {
  AsrManager::WordSeamArguments a;
  for (auto [piece, frame] : previous) {
    a.previousTokens.push_back(tb::token(piece));
    a.previousPieces.push_back(piece);
    a.previousTimestamps.push_back(frame);
  }
  for (auto [piece, frame] : current) {
    a.currentTokens.push_back(tb::token(piece));
    a.currentPieces.push_back(piece);
    a.currentTimestamps.push_back(frame);
  }
  a.restartIndex = restartIndex;
  a.stableTokenCount = stable;
  return a;
}

TEST(AsrWordSeamTest, ResolvesWhereTheWindowsJoin) {
  using Drop = std::pair<int, int>;
  const std::vector<std::pair<const char*, int>> aCatSatOn{
      {"▁a", 0}, {"▁cat", 5}, {"▁w40", 10}, {"▁by", 14}};
  struct Case {
    const char* name;
    AsrManager::WordSeamArguments arguments;
    Drop drop;
  };
  const std::vector<Case> cases{
      {"restart index 0", seam(aCatSatOn, 0, {{"▁cat", 5}}), {0, 0}},
      {"restart index at the end", seam(aCatSatOn, 4, {{"▁cat", 5}}), {0, 0}},
      {"no current tokens", seam(aCatSatOn, 3, {}), {0, 0}},
      // The window repeats words the previous tokens hold, the tail word included.
      {"repeated words",
       seam({{"▁the", 0}, {"▁quick", 5}, {"▁brown", 10}, {"▁fox", 15}}, 3,
            {{"▁quick", 6}, {"▁brown", 11}, {"▁fox", 16}, {"▁jump", 25}}),
       {0, 3}},
      // A re-decoded word differs ("w41" for "w40"): the previous tail from it is taken back.
      {"a later word aligns the seam",
       seam(aCatSatOn, 3, {{"▁cat", 5}, {"▁w41", 10}, {"▁by", 14}, {"▁the", 30}}),
       {2, 1}},
      {"published tokens are never taken back",
       seam(aCatSatOn, 3, {{"▁cat", 5}, {"▁w41", 10}, {"▁by", 14}, {"▁the", 30}}, 3),
       {0, 3}},
      {"no cut while the window does not reach past",
       seam(aCatSatOn, 3, {{"▁cat", 5}, {"▁w41", 10}, {"▁by", 14}}),
       {0, 3}},
      // Pieces that continue a word begun before the window always go.
      {"leading fragment",
       seam({{"▁the", 0}, {"▁jump", 5}, {"s", 6}}, 1, {{"s", 6}, {"▁over", 30}}),
       {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(AsrManager::resolveWordSeam(c.arguments), c.drop) << c.name;
}

// Cuts a stream of windows from a signal the way a sliding-window session does and joins
// what decodeWindow returns.
std::vector<int> streamWindows(AsrManager& m, const std::vector<float>& signal, int windowFrames,
                               int hopFrames, int stableLag = -1) {
  std::vector<int> tokens, timestamps;
  auto state = freshState(m);
  const int totalFrames = static_cast<int>(signal.size() / tb::samplesPerFrame);
  int lastWindowStart = 0;
  for (int start = 0; start < totalFrames; start += hopFrames) {
    const int end = std::min(totalFrames, start + windowFrames);
    std::vector<float> window(signal.begin() + start * tb::samplesPerFrame,
                              signal.begin() + end * tb::samplesPerFrame);
    const int stable = stableLag < 0 ? 0 : std::max(0, static_cast<int>(tokens.size()) - stableLag);
    auto result = m.decodeWindow(window, state, tokens, timestamps, start, end == totalFrames,
                                 std::nullopt, stable, lastWindowStart);
    EXPECT_LE(result.dropPrevious, static_cast<int>(tokens.size()) - stable);
    tokens.resize(tokens.size() - static_cast<std::size_t>(result.dropPrevious));
    timestamps.resize(tokens.size());
    lastWindowStart = static_cast<int>(tokens.size());
    for (std::size_t i = 0; i < result.tokens.size(); ++i) {
      tokens.push_back(result.tokens[i]);
      timestamps.push_back(result.timestamps[i] + start);
    }
    if (end == totalFrames) break;
  }
  for (std::size_t i = 1; i < timestamps.size(); ++i) EXPECT_LE(timestamps[i - 1], timestamps[i]);
  return tokens;
}

TEST(AsrWindowDecodingTest, OverlappingWindowsJoinWithoutLostOrRepeatedWords) {
  for (auto version : {drovan::AsrModelVersion::v3, drovan::AsrModelVersion::tdtJa}) {
    auto m = manager(bundle(version));
    const auto cycle =
        ids({"▁the",   "▁quick", "▁brown", "▁fox", "▁jump", "s", "▁over", "▁lazy",  "▁dog", ".",
             "▁hello", "▁world", ",",      "▁she", "▁sell", "s", "▁sea",  "▁shell", "s",    "?"});
    std::vector<int> said;
    for (int i = 0; i < 3; ++i) said.insert(said.end(), cycle.begin(), cycle.end());
    auto signal = tb::speak(tb::sayInOrder(said, 2, 2, 2), 260 * tb::samplesPerFrame);
    struct Case {
      int windowFrames, hopFrames, stableLag;
    };
    for (auto c : std::vector<Case>{{125, 80, -1}, {125, 40, -1}, {60, 25, 4}, {187, 150, -1}}) {
      EXPECT_EQ(m->convertTokensToText(
                    streamWindows(*m, signal, c.windowFrames, c.hopFrames, c.stableLag)),
                m->convertTokensToText(said))
          << c.windowFrames << "/" << c.hopFrames << " version " << static_cast<int>(version);
    }
  }
}

TEST(AsrWindowDecodingTest, FirstWindowIsRoundedUpAndNeverMerges) {
  auto m = manager(bundle());
  auto state = freshState(*m);
  // 1 281 samples: the window is read as two whole frames.
  auto samples = tb::speak({{tb::token("▁dog"), 0, 2}}, 1281);
  auto result = m->decodeWindow(samples, state, {}, std::nullopt, 0, true, std::nullopt, 0, 0);
  EXPECT_EQ(result.tokens, ids({"▁dog"}));
  EXPECT_EQ(result.dropPrevious, 0);
  // Previous tokens without timestamps: no restart, overlap by ids alone; a repeated final
  // punctuation token is dropped.
  auto next = tb::speak(tb::sayInOrder(ids({".", "▁cat"}), 0), 16000);
  auto carried =
      m->decodeWindow(next, state, ids({"▁dog", "."}), std::nullopt, 10, true, std::nullopt, 0, 0);
  EXPECT_EQ(carried.tokens, ids({"▁cat"}));
  EXPECT_EQ(carried.dropPrevious, 0);
}

}  // namespace

namespace {

TEST(AsrWindowDecodingTest, TimestampMergeOfTheJapaneseModel) {
  auto m = manager(bundle(drovan::AsrModelVersion::tdtJa));
  const auto previous = ids({"▁the", "▁quick", "▁brown"});
  const std::vector<int> previousFrames{10, 20, 30};
  struct Case {
    const char* name;
    std::vector<tb::SpokenToken> window;
    std::vector<int> tokens;
    int dropPrevious;
  };
  const std::vector<Case> cases{
      // The window re-reads from "quick" and goes on past the previous tokens: they are
      // replaced from the restart index on.
      {"reaches past",
       {{tb::token("▁fox"), 20, 2}, {tb::token("▁brown"), 30, 2}, {tb::token("▁dog"), 40, 2}},
       ids({"▁fox", "▁brown", "▁dog"}),
       2},
      // It does not: its tokens up to the last previous frame are dropped instead.
      {"stays within", {{tb::token("▁fox"), 20, 2}, {tb::token("▁lazy"), 30, 2}}, {}, 0},
  };
  for (const auto& c : cases) {
    auto state = freshState(*m);
    auto result = m->decodeWindow(tb::speak(c.window, 60 * 1280), state, previous, previousFrames,
                                  0, false, std::nullopt, 0, 0);
    EXPECT_EQ(result.tokens, c.tokens) << c.name;
    EXPECT_EQ(result.dropPrevious, c.dropPrevious) << c.name;
  }
}

}  // namespace
