/*
 * Checks how the token lists of two overlapping audio windows become one transcript, and the
 * sequence matching used for that. Small hand-written lists of token ids and frames go through the
 * merge, and the results are compared by id, by frame or by match position. The tables built from
 * the vocabulary, word boundaries and case-folded ids, are tested first and then passed into the
 * seam tests. Later tests cover timing choice at a seam, ordering of timestamps, removal of
 * case-variant repeats and the matching functions themselves.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ASR/Parakeet/ChunkProcessor.h"
#include "ASR/Parakeet/SequenceMatch.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"

namespace drovan {
namespace {

using Tokens = ChunkProcessor::Tokens;

// Unscoped on purpose of use: the ids convert to int inside the token lists and expected vectors.
// The numbers run on from 1, so inserting a name in the middle shifts the ones after it; the tests
// that write plain numbers use their own small vocabularies and do not depend on these.
enum Id {
  kThe = 1,
  kCat,
  kSat,
  kOn,
  kMat,
  kS,
  kComma,
  kA,
  kDog,
  kRan,
  kHelloCap,
  kHello,
  kHelloUpper,
  kTheCap,
  kDot,
  kBig,
  kX1,
  kX2,
  kY,
  kR,
  kP,
  kE,
  kB,
  kC,
  kD
};

const ChunkProcessor::Vocabulary& vocabulary() {
  // U+2581 marks a piece that begins a word. kS has no mark and so continues the word before it,
  // which the seam tests rely on; kComma and kDot have none either but are punctuation. Being
  // static, the map is built once and the returned reference stays valid.
  static const ChunkProcessor::Vocabulary v{{kThe, "\u2581the"},
                                            {kCat, "\u2581cat"},
                                            {kSat, "\u2581sat"},
                                            {kOn, "\u2581on"},
                                            {kMat, "\u2581mat"},
                                            {kS, "s"},
                                            {kComma, ","},
                                            {kA, "\u2581a"},
                                            {kDog, "\u2581dog"},
                                            {kRan, "\u2581ran"},
                                            {kHelloCap, "\u2581Hello"},
                                            {kHello, "\u2581hello"},
                                            {kHelloUpper, "\u2581HELLO"},
                                            {kTheCap, "\u2581The"},
                                            {kDot, "."},
                                            {kBig, "\u2581big"},
                                            {kX1, "\u2581x1"},
                                            {kX2, "\u2581x2"},
                                            {kY, "\u2581y"},
                                            {kR, "\u2581r"},
                                            {kP, "\u2581p"},
                                            {kE, "\u2581e"},
                                            {kB, "\u2581b"},
                                            {kC, "\u2581c"},
                                            {kD, "\u2581d"}};
  return v;
}

// The merge tests pass their tokens in directly, so 16 zero samples are enough to construct the
// object. The second argument equals the length of the vector.
ChunkProcessor processor() {
  return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(16)), 16);
}

// (id, frame) pairs with confidence 1 and no duration.
Tokens tokens(std::initializer_list<std::pair<int, int>> list) {
  Tokens out;
  for (auto [id, frame] : list) out.push_back({id, frame, 1.0f, 0});
  return out;
}
std::vector<int> ids(const Tokens& t) {
  std::vector<int> out;
  for (const auto& x : t) out.push_back(x.token);
  return out;
}
std::vector<int> frames(const Tokens& t) {
  std::vector<int> out;
  for (const auto& x : t) out.push_back(x.timestamp);
  return out;
}

TEST(ChunkProcessorMergeTest, VocabularyTables) {
  struct Case {
    std::string piece;
    bool word;
  };
  // The word mark alone and pure punctuation do not count as word characters, but a plain space
  // does.
  for (const auto& c : std::vector<Case>{{"", false},
                                         {"\u2581", false},
                                         {",", false},
                                         {"...", false},
                                         {"\u2581the", true},
                                         {" ", true}})
    EXPECT_EQ(ChunkProcessor::containsWordCharacter(c.piece), c.word) << c.piece;

  // A boundary is a piece with a word mark (1), punctuation (7) or a leading space (21). The
  // continuation "s" and the empty piece are left out.
  EXPECT_EQ(ChunkProcessor::boundaryTokenIds(
                {{1, "\u2581the"}, {6, "s"}, {7, ","}, {20, ""}, {21, " x"}}),
            (ChunkProcessor::TokenIdSet{1, 7, 21}));
  // An empty vocabulary gives no set at all, not an empty one; the merge accepts that absence as
  // an argument.
  EXPECT_FALSE(ChunkProcessor::boundaryTokenIds({}));

  auto map = ChunkProcessor::caseFoldedTokenIdMap(vocabulary());
  // Must stop the test on failure, because the lines below dereference the map.
  ASSERT_TRUE(map);
  // The three spellings of hello share the id of the lower-case piece, although kHelloCap has a
  // lower id.
  EXPECT_EQ(map->at(kHelloCap), kHello);
  EXPECT_EQ(map->at(kHelloUpper), kHello);
  EXPECT_EQ(map->at(kHello), kHello);
  EXPECT_EQ(map->at(kTheCap), kThe);
  // A piece without a case variant has no entry, so a lookup has to fall back to the id itself.
  EXPECT_EQ(map->count(kCat), 0u);
  // Neither spelling is fully lower-case here, and the group settles on id 30. Vocabularies
  // without variants give no map, as the next checks show.
  EXPECT_EQ(ChunkProcessor::caseFoldedTokenIdMap({{30, "\u2581AB"}, {31, "\u2581Ab"}})->at(31), 30);
  EXPECT_FALSE(ChunkProcessor::caseFoldedTokenIdMap({{1, "a"}, {2, "b"}}));
  EXPECT_FALSE(ChunkProcessor::caseFoldedTokenIdMap({}));
}

TEST(ChunkProcessorMergeTest, SeamsKeepEveryWordOnce) {
  const auto p = processor();
  const auto boundary = ChunkProcessor::boundaryTokenIds(vocabulary());
  const auto canonical = ChunkProcessor::caseFoldedTokenIdMap(vocabulary());
  struct Case {
    const char* name;
    Tokens a, b;
    std::vector<int> expected;
  };
  // In the gap case, A, B, C and D align. Between A and B the left has two tokens against one, so
  // kX1 and kX2 win over kY; kR and kP each fill a gap where the other side has nothing. In the
  // last case nothing aligns: the left ends at 112 and the right starts at 104, so the midpoint is
  // 108. kS at 109 still belongs to kCat and is kept, then kRan at 110 takes over and kOn at 112
  // is dropped. That case must stay last, since it is fetched again with back().
  const std::vector<Case> cases{
      {"no overlap in time: concatenated",
       tokens({{kThe, 0}, {kCat, 10}}),
       tokens({{kSat, 20}, {kOn, 30}}),
       {kThe, kCat, kSat, kOn}},
      {"three repeated words kept once",
       tokens({{kThe, 10}, {kCat, 20}, {kSat, 30}, {kOn, 40}, {kMat, 50}}),
       tokens({{kSat, 31}, {kOn, 41}, {kMat, 51}, {kA, 60}, {kDog, 70}}),
       {kThe, kCat, kSat, kOn, kMat, kA, kDog}},
      {"a word the left window missed comes from the right",
       tokens({{kThe, 10}, {kCat, 20}, {kSat, 30}, {kMat, 50}}),
       tokens({{kCat, 21}, {kSat, 30}, {kOn, 40}, {kMat, 50}, {kA, 60}, {kDog, 70}}),
       {kThe, kCat, kSat, kOn, kMat, kA, kDog}},
      {"a word split by the seam is taken whole from the right",
       tokens({{kThe, 10}, {kBig, 20}, {kCat, 30}}),
       tokens({{kBig, 20}, {kCat, 30}, {kS, 31}, {kRan, 40}}),
       {kThe, kBig, kCat, kS, kRan}},
      {"case variants align through the canonical ids",
       tokens({{kThe, 10}, {kHelloCap, 20}, {kCat, 30}}),
       tokens({{kHello, 21}, {kCat, 30}, {kDog, 40}}),
       {kThe, kHelloCap, kCat, kDog}},
      {"unaligned stretches filled from the side that heard more",
       tokens({{kA, 100}, {kX1, 102}, {kX2, 104}, {kB, 110}, {kC, 120}, {kP, 125}, {kD, 130}}),
       tokens({{kA, 100}, {kY, 105}, {kB, 110}, {kR, 115}, {kC, 120}, {kD, 130}, {kE, 140}}),
       {kA, kX1, kX2, kB, kR, kC, kP, kD, kE}},
      {"no match: midpoint cut at word starts",
       tokens({{kThe, 100}, {kBig, 105}, {kCat, 107}, {kS, 109}, {kOn, 112}}),
       tokens({{kDog, 104}, {kRan, 110}, {kA, 115}}),
       {kThe, kBig, kCat, kS, kRan, kA}},
  };
  for (const auto& c : cases) {
    auto merged = p.mergeOverlappingWindowTokens(c.a, c.b, boundary, canonical, std::nullopt);
    EXPECT_EQ(ids(merged), c.expected) << c.name;
  }
  // Without a boundary set the midpoint cut is at the midpoint itself.
  const auto& cut = cases.back();
  // Cutting strictly at 108 loses kS at 109, leaving kCat without its ending.
  EXPECT_EQ(
      ids(p.mergeOverlappingWindowTokens(cut.a, cut.b, std::nullopt, std::nullopt, std::nullopt)),
      (std::vector<int>{kThe, kBig, kCat, kRan, kA}));
  // With one side empty the other comes back unchanged in its ids.
  EXPECT_EQ(ids(p.mergeOverlappingWindowTokens({}, cut.b, boundary, canonical, std::nullopt)),
            ids(cut.b));
  EXPECT_EQ(ids(p.mergeOverlappingWindowTokens(cut.a, {}, boundary, canonical, std::nullopt)),
            ids(cut.a));
}

TEST(ChunkProcessorMergeTest, SeamBoundsChooseTheTimingDeeperInsideItsWindow) {
  const auto p = processor();
  // The left window covers frames 0 to 130 and the right 118 to 300. A token's depth is its
  // distance to the nearest edge of its own window. For kA the right time 113 lies before the
  // right window's start, so the left time 112 stays.
  const ChunkProcessor::SeamBounds bounds{{0, 130}, {118, 300}};
  const auto a = tokens({{kA, 112}, {kB, 120}, {kC, 125}});
  const auto b = tokens({{kA, 113}, {kB, 121}, {kC, 124}, {kD, 135}});
  // b: 3 frames into the right window and 10 before the left end keeps the left timing;
  // c: 6 frames into the right window takes the right timing.
  EXPECT_EQ(frames(p.mergeOverlappingWindowTokens(a, b, std::nullopt, std::nullopt, bounds)),
            (std::vector<int>{112, 120, 124, 135}));
  // Without bounds depth cannot be compared, and aligned tokens keep the left time: kC stays at
  // 125.
  EXPECT_EQ(frames(p.mergeOverlappingWindowTokens(a, b, std::nullopt, std::nullopt, std::nullopt)),
            (std::vector<int>{112, 120, 125, 135}));
  // Filled tokens are shifted with their side and kept between their aligned neighbours.
  const auto left =
      tokens({{kA, 100}, {kX1, 102}, {kX2, 109}, {kB, 110}, {kC, 120}, {kP, 125}, {kD, 130}});
  const auto right =
      tokens({{kA, 103}, {kY, 105}, {kB, 112}, {kR, 119}, {kC, 121}, {kD, 131}, {kE, 140}});
  // Both windows span 0 to 500, so the start is the nearest edge for these frames and the later of
  // two aligned times lies deeper. The right times therefore win: 103, 112, 121 and 131.
  const ChunkProcessor::SeamBounds far{{0, 500}, {0, 500}};
  const auto merged = p.mergeOverlappingWindowTokens(left, right, std::nullopt, std::nullopt, far);
  EXPECT_EQ(ids(merged), (std::vector<int>{kA, kX1, kX2, kB, kR, kC, kP, kD, kE}));
  // kA moved from 100 to 103, so the left filler moves by 3 as well: 102 becomes 105 and 109
  // becomes 112, level with kB. kR comes from the right, whose times were kept, and stays at 119.
  // After kC the left shift is 1, which takes kP from 125 to 126.
  EXPECT_EQ(frames(merged), (std::vector<int>{103, 105, 112, 112, 119, 121, 126, 131, 140}));
}

// Each time is raised to the largest one before it. Frame 4 becomes 5, because it is compared with
// the raised 5 and not with the original 3.
TEST(ChunkProcessorMergeTest, MonotonicTimestamps) {
  EXPECT_EQ(
      frames(ChunkProcessor::makeTimestampsMonotonic(tokens({{1, 5}, {2, 3}, {3, 4}, {4, 7}}))),
      (std::vector<int>{5, 5, 5, 7}));
  EXPECT_EQ(frames(ChunkProcessor::makeTimestampsMonotonic(tokens({{1, 5}}))),
            (std::vector<int>{5}));
}

TEST(ChunkProcessorMergeTest, CaseVariantRepeats) {
  const auto p = processor();
  struct Case {
    Tokens in;
    std::vector<int> expected;
  };
  // Of two case variants close together the lower-case one survives, whichever came first; if
  // neither is lower-case, the first does. Ten frames apart they collapse, 26 apart both stay.
  // Identical ids are no case variants and stay too. A comma between the two goes with the dropped
  // word, while the pair with a full stop between keeps everything.
  const std::vector<Case> cases{
      {tokens({{kHelloCap, 100}, {kHello, 110}}), {kHello}},
      {tokens({{kHello, 100}, {kHelloCap, 110}}), {kHello}},
      {tokens({{kHelloUpper, 100}, {kHelloCap, 110}}), {kHelloUpper}},
      {tokens({{kTheCap, 100}, {kDot, 101}, {kThe, 110}}), {kTheCap, kDot, kThe}},
      {tokens({{kHello, 100}, {kHello, 110}}), {kHello, kHello}},
      {tokens({{kHelloCap, 100}, {kHello, 126}}), {kHelloCap, kHello}},
      {tokens({{kDog, 90}, {kHelloCap, 100}, {kComma, 101}, {kHello, 110}, {kRan, 120}}),
       {kDog, kHello, kRan}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(p.dropCaseVariantRepeats(c.in, vocabulary())), c.expected);
  // Without a vocabulary there are no spellings to compare, so nothing is dropped.
  EXPECT_EQ(ids(p.dropCaseVariantRepeats(cases[0].in, {})), (std::vector<int>{kHelloCap, kHello}));
}

std::vector<FramedToken> pairs(std::initializer_list<std::pair<int, int>> list) {
  std::vector<FramedToken> out;
  for (auto [id, frame] : list) out.push_back({id, frame});
  return out;
}

TEST(ChunkProcessorMergeTest, SequenceMatching) {
  // The tolerance is inclusive: 3 frames apart fails at 2 and passes at 3. A frame of -1 means no
  // time is known and matches at any distance, but differing ids never match.
  EXPECT_FALSE(timedTokensMatch({5, 100}, {5, 103}, 2));
  EXPECT_TRUE(timedTokensMatch({5, 100}, {5, 103}, 3));
  EXPECT_TRUE(timedTokensMatch({5, -1}, {5, 400}, 0));
  EXPECT_FALSE(timedTokensMatch({5, 1}, {6, 1}, 10));

  // The result holds the start in the left list, the start in the right list and the length.
  EXPECT_EQ(findSuffixPrefixMatch(pairs({{1, 1}, {2, 2}, {3, 3}}), pairs({{2, 2}, {3, 3}, {4, 4}}),
                                  12, 0),
            (SequenceMatch{1, 0, 2}));
  // One shared token is too little evidence for an overlap.
  EXPECT_FALSE(findSuffixPrefixMatch(pairs({{1, 1}, {2, 2}}), pairs({{2, 2}, {9, 9}}), 12, 0));
  EXPECT_EQ(findSuffixPrefixMatch(pairs({{1, 1}, {2, 2}}), pairs({{1, -1}, {2, -1}}), 12, 0),
            (SequenceMatch{0, 0, 2}));
  // The longest overlap wins; the maximum bounds it.
  const auto left = pairs({{1, 0}, {2, 0}, {1, 0}, {2, 0}});
  const auto right = pairs({{1, 0}, {2, 0}, {1, 0}, {2, 0}, {3, 0}});
  EXPECT_EQ(findSuffixPrefixMatch(left, right, 12, 0), (SequenceMatch{0, 0, 4}));
  // With at most 3 tokens the full overlap of 4 is out of reach. Length 3 would compare 2 1 2 with
  // 1 2 1 and fails, so length 2 is found, starting at index 2.
  EXPECT_EQ(findSuffixPrefixMatch(left, right, 3, 0), (SequenceMatch{2, 0, 2}));

  const auto l = pairs({{7, 0}, {8, 0}, {24, 0}, {25, 0}, {26, 0}});
  const auto r = pairs({{17, 0}, {25, 0}, {26, 0}, {30, 0}});
  // Here the run may lie inside both lists instead of at the seam. The third argument limits the
  // search to the end of the left list, the fourth to the beginning of the right. With a right
  // limit of 1 only token 17 is visible, so the next check finds nothing.
  EXPECT_EQ(findBoundedSequenceMatch(l, r, 15, 20, 0), (SequenceMatch{3, 1, 2}));
  EXPECT_FALSE(findBoundedSequenceMatch(l, r, 15, 1, 0));
  const auto l2 = pairs({{7, 0}, {25, 0}, {26, 0}, {9, 0}});
  EXPECT_EQ(findBoundedSequenceMatch(l2, r, 15, 20, 0), (SequenceMatch{1, 1, 2}));
  EXPECT_FALSE(findBoundedSequenceMatch(l2, r, 2, 20, 0));  // the run must lie in the last 2
  EXPECT_FALSE(findBoundedSequenceMatch(pairs({{1, 0}}), r, 15, 20, 0));

  auto indexed = [](std::initializer_list<int> list) {
    std::vector<ChunkProcessor::IndexedToken> out;
    // The size is read before the element is added, so each index equals the token's position. All
    // frames are 0, leaving the outcome to the comparison passed in.
    for (int id : list) out.push_back({out.size(), {id, 0, 1, 0}, 0, 0.08});
    return out;
  };
  auto same = [](const auto& a, const auto& b) { return a.token.token == b.token.token; };
  // Both 1 2 and 1 3 are common subsequences of length 2. The expected result pins the tie to 1 3:
  // left index 2 pairs with right index 1. Matches come in ascending order, each of length 1.
  EXPECT_EQ(
      ChunkProcessor::longestCommonSubsequenceMatches(indexed({1, 2, 3}), indexed({1, 3, 2}), same),
      (std::vector<SequenceMatch>{{0, 0, 1}, {2, 1, 1}}));
  EXPECT_TRUE(
      ChunkProcessor::longestCommonSubsequenceMatches(indexed({1}), indexed({2}), same).empty());
}

}  // namespace
}  // namespace drovan
