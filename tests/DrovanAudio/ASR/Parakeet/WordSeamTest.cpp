/*
 * Checks how two overlapping decodes are joined at word level. The first part fixes the word
 * rules: where a word starts and ends, what counts as punctuation, how words are normalised and
 * when two are alike. The second feeds whole seams to resolveWordSeam and compares the pair it
 * returns: tokens to remove from the end of the previous list, then from the front of the current
 * one.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ASR/Parakeet/WordSeam.h"
#include "asrmodels/TinyParakeetBundle.h"

namespace {

using drovan::WordSeam;
namespace tb = test_support::asrmodels;
using Pieces = std::vector<std::string>;

TEST(WordSeamTest, WordFunctions) {
  EXPECT_EQ(WordSeam::normalizedWord(Pieces{"▁Don", "’", "t"}), "don't");
  EXPECT_EQ(WordSeam::normalizedWord(Pieces{"▁don", "'", "t"}), "don't");
  EXPECT_EQ(WordSeam::normalizedWord(Pieces{"▁Hello", ","}), "hello");
  EXPECT_EQ(WordSeam::normalizedWord(Pieces{"▁", ".", "!"}), "");

  EXPECT_TRUE(WordSeam::isPunctuationPiece("▁,"));
  EXPECT_FALSE(WordSeam::isPunctuationPiece("▁"));
  EXPECT_FALSE(WordSeam::isPunctuationPiece("a."));
  // An apostrophe starts a word only when the next piece continues it, as in "'s"; a period before
  // the same piece does not.
  EXPECT_TRUE(WordSeam::pieceStartsWord({"▁'", "s"}, 0));
  EXPECT_FALSE(WordSeam::pieceStartsWord({"▁'", "▁s"}, 0));
  EXPECT_FALSE(WordSeam::pieceStartsWord({"▁.", "s"}, 0));
  EXPECT_TRUE(WordSeam::pieceStartsWord({"▁"}, 0));
  EXPECT_FALSE(WordSeam::pieceStartsWord({"s"}, 0));
  // The end index is exclusive. An apostrophe keeps the word going, so this one runs to 3, but in
  // the next line a comma closes the word at 1 even though an unmarked piece follows.
  EXPECT_EQ(WordSeam::wordEndIndex({"▁don", "'", "t", "▁x"}, 0), 3u);
  EXPECT_EQ(WordSeam::wordEndIndex({"▁a", ",", "b"}, 0), 1u);
  EXPECT_EQ(WordSeam::wordEndIndex({"▁a", "b", "c"}, 0), 3u);
  EXPECT_EQ(WordSeam::firstWordPieces({",", "▁jump", "s", "▁x"}), (Pieces{"▁jump", "s"}));
  EXPECT_TRUE(WordSeam::firstWordPieces({",", "s"}).empty());

  // The leading "s" has no word start and is skipped, the period stays out of "cats", and "▁on" at
  // position 5 falls outside the limit of 5.
  auto spans = WordSeam::wordSpans({"s", "▁the", "▁cat", "s", ".", "▁on"}, {0, 1, 2, 3, 4, 5}, 5);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1], (WordSeam::WordSpan{"cats", 2, 2}));

  EXPECT_TRUE(WordSeam::wordsSimilar("hello", "hallo"));
  EXPECT_FALSE(WordSeam::wordsSimilar("cat", "dog"));
  EXPECT_TRUE(WordSeam::wordsSimilar("ab", "abcdef"));
  EXPECT_FALSE(WordSeam::wordsSimilar("", ""));
}

// Fills the three lists of each side in step, so one index means the same token in ids, pieces and
// frames.
WordSeam::Arguments seam(const std::vector<std::pair<const char*, int>>& previous, int restartIndex,
                         const std::vector<std::pair<const char*, int>>& current, int stable = 0) {
  WordSeam::Arguments a;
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

TEST(WordSeamTest, ResolvesWhereTheWindowsJoin) {
  using Drop = std::pair<int, int>;
  const std::vector<std::pair<const char*, int>> aCatSatOn{
      {"▁a", 0}, {"▁cat", 5}, {"▁w40", 10}, {"▁by", 14}};
  struct Case {
    const char* name;
    WordSeam::Arguments arguments;
    Drop drop;
  };
  // In the aligned case "▁a ▁cat" stays, "▁w40 ▁by" is removed, and "▁cat" goes from the window,
  // leaving "▁w41 ▁by ▁the" to follow. With 3 tokens published, removing 2 of the 4 would cut into
  // them, so the window gives up 3 tokens instead.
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
  for (const auto& c : cases) EXPECT_EQ(WordSeam::resolveWordSeam(c.arguments), c.drop) << c.name;
}

}  // namespace
