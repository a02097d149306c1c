#include <gtest/gtest.h>

#include <cmath>

#include "ASR/CustomVocabulary/CtcDPAlgorithm.h"

namespace drovan {
namespace {

using Matrix = std::vector<std::vector<float>>;
using Match = CtcDPAlgorithm::Match;
using Kind = CtcDPAlgorithm::ExpandedSymbol::Kind;

// Frames over tokens 0..2 and the blank 3: each frame names its likely token.
Matrix framesOf(const std::vector<int>& best, float high = 0.9f) {
  Matrix frames;
  for (int id : best) {
    std::vector<float> frame(4, std::log((1.0f - high) / 3.0f));
    frame[id] = std::log(high);
    frames.push_back(frame);
  }
  return frames;
}

TEST(CtcDPAlgorithmTest, ExpandsAroundBlanksAndCountsScoredTokens) {
  const std::vector<int> ids{5, -1, 7};
  const auto symbols = CtcDPAlgorithm::expandSymbols(ids);
  ASSERT_EQ(symbols.size(), 7u);
  const Kind kinds[] = {Kind::blank, Kind::token, Kind::blank, Kind::wildcard,
                        Kind::blank, Kind::token, Kind::blank};
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(symbols[k].kind, kinds[k]);
  EXPECT_EQ(symbols[5].id, 7);
  EXPECT_EQ(CtcDPAlgorithm::countScoredTokens(ids), 2);
  const auto none = CtcDPAlgorithm::alignKeyword(framesOf({3, 3}), {}, 3);
  EXPECT_EQ(none.scores, (std::vector<float>{0, 0, 0}));
}

TEST(CtcDPAlgorithmTest, SingleTokenAlignmentReportsItsFrames) {
  // Token 1 only in frame 5.
  const auto frames = framesOf({3, 3, 3, 3, 3, 1, 3, 3});
  const std::vector<int> ids{1};
  const auto matches = CtcDPAlgorithm::findMatches(frames, ids, true, 3, -5.0f);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].startFrame, 5);
  EXPECT_EQ(matches[0].endFrame, 6);
  // The alignment keeps the trailing blanks: its best step is the last one.
  const auto alignment = CtcDPAlgorithm::alignKeyword(frames, ids, 3);
  EXPECT_EQ(alignment.scores[0], CtcDPAlgorithm::dead);
  EXPECT_EQ(alignment.startFrames[8], 5);
  EXPECT_EQ(alignment.endFrames[8], 6);
}

TEST(CtcDPAlgorithmTest, RepeatedTokensNeedABlankBetweenThem) {
  const std::vector<int> twice{1, 1};
  EXPECT_TRUE(CtcDPAlgorithm::findMatches(framesOf({1, 1}), twice, true, 3, -1.0f).empty());
  const auto withBlank = CtcDPAlgorithm::findMatches(framesOf({1, 3, 1}), twice, true, 3, -1.0f);
  ASSERT_EQ(withBlank.size(), 1u);
  EXPECT_EQ(withBlank[0].startFrame, 0);
  EXPECT_EQ(withBlank[0].endFrame, 3);
  // Different tokens may follow each other directly.
  const std::vector<int> pair{1, 2};
  EXPECT_EQ(CtcDPAlgorithm::findMatches(framesOf({1, 2}), pair, true, 3, -1.0f).size(), 1u);
  // Fewer frames than ids: nothing.
  EXPECT_TRUE(CtcDPAlgorithm::findMatches(framesOf({1}), pair, true, 3, -100.0f).empty());
}

TEST(CtcDPAlgorithmTest, WildcardsMatchAnyFrameForFreeAndAreNotCounted) {
  const std::vector<int> ids{1, -1, 2};
  const auto frames = framesOf({3, 1, 0, 2, 3});
  const auto matches = CtcDPAlgorithm::findMatches(frames, ids, false, 3, -100.0f);
  ASSERT_FALSE(matches.empty());
  // Two scored tokens of probability 0.9 each: ln 0.9 per token.
  EXPECT_NEAR(matches[0].score, std::log(0.9f), 1e-5);
  EXPECT_EQ(matches[0].startFrame, 1);
  EXPECT_EQ(matches[0].endFrame, 4);
}

TEST(CtcDPAlgorithmTest, PeaksPlateausRisingEndsAndMerging) {
  // One token: a plateau of equal best frames yields its last step as the peak.
  Matrix plateau = framesOf({3, 1, 3, 3});
  plateau[3] = plateau[2];
  const std::vector<int> one{1};
  auto matches = CtcDPAlgorithm::findMatches(plateau, one, false, 3, -100.0f);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].endFrame, 2);
  // Rising to the very last frame: the last step is a peak.
  matches = CtcDPAlgorithm::findMatches(framesOf({3, 3, 1}), one, false, 3, -100.0f);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].endFrame, 3);
  // Two separate occurrences stay apart; a threshold above every score gives nothing.
  const auto twice = framesOf({1, 3, 3, 0, 0, 1, 3});
  EXPECT_EQ(CtcDPAlgorithm::findMatches(twice, one, true, 3, -100.0f).size(), 2u);
  EXPECT_TRUE(CtcDPAlgorithm::findMatches(twice, one, true, 3, 0.0f).empty());
}

TEST(CtcDPAlgorithmTest, OverlappingMatchesMergeToTheBetterScoreAndLaterEnd) {
  // "1 2" completes at frames 2-3 and, worse, again from frame 4 on, where the first ended.
  const auto frames = framesOf({0, 1, 1, 2, 1, 3});
  const std::vector<int> ids{1, 2};
  const auto separate = CtcDPAlgorithm::findMatches(frames, ids, false, 3, -100.0f);
  ASSERT_EQ(separate.size(), 2u);
  EXPECT_EQ(separate[0].startFrame, 2);
  EXPECT_EQ(separate[0].endFrame, 4);
  EXPECT_EQ(separate[1].startFrame, 4);
  EXPECT_EQ(separate[1].endFrame, 6);
  ASSERT_LT(separate[1].score, separate[0].score);
  const auto merged = CtcDPAlgorithm::findMatches(frames, ids, true, 3, -100.0f);
  EXPECT_EQ(merged, (std::vector<Match>{{separate[0].score, 2, 6}}));
}

}  // namespace
}  // namespace drovan
