/*
 * Checks how a phoneme string is cut into half-open ranges no longer than a given limit, counted
 * in grapheme clusters and not in bytes. A table fixes the exact cuts for chosen inputs. A
 * generated text is then cut at several limits to check the properties that must hold wherever the
 * cuts fall.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TTS/Shared/TTSError.h"
#include "TTS/Text/PhonemeChunking.h"

namespace drovan {
namespace phoneme_chunking_test {
namespace {

using Ranges = std::vector<PhonemeChunkRange>;

// The cut falls after the last break in the window, and edge blanks are then trimmed: "ab cdefgh"
// with limit 5 gives {0, 2} and resumes at 3. Without a usable break the cut is at the limit, and
// a break at the window's first position does not count.
TEST(PhonemeChunkingTest, CutsAfterBlanksAndBreaks) {
  const auto& breaks = phonemeChunkBreakCharacters();
  const std::unordered_set<std::string> none;
  const struct {
    const char* name;
    std::string phonemes;
    std::int64_t maxLength;
    const std::unordered_set<std::string>* breakCharacters;
    Ranges expected;
  } cases[] = {
      {"empty", "", 5, &breaks, {}},
      {"blanks only", "   \n ", 2, &breaks, {}},
      {"fits, trimmed", "  abc \n", 10, &breaks, {{2, 5}}},
      {"blank at position 2", "ab cdefgh", 5, &breaks, {{0, 2}, {3, 8}, {8, 9}}},
      {"hard cut", "abcdefghij", 4, &breaks, {{0, 4}, {4, 8}, {8, 10}}},
      {"break at the window's end", "abcd,efgh", 5, &breaks, {{0, 5}, {5, 9}}},
      {"break at start is no cut", ",abcdefg", 4, &breaks, {{0, 4}, {4, 8}}},
      {"no break set", "ab,cd ef", 5, &none, {{0, 5}, {6, 8}}},
      {"ellipsis and dash",
       "ab\xE2\x80\xA6"
       "cd\xE2\x80\x94"
       "ef",
       4,
       &breaks,
       {{0, 3}, {3, 6}, {6, 8}}},
      {"leading blanks skipped", "   abcdef", 3, &breaks, {{3, 6}, {6, 9}}},
      {"grapheme clusters count once",
       "e\xCC\x81"
       "e\xCC\x81"
       " ab",
       3,
       &breaks,
       {{0, 2}, {3, 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunkPhonemeString(c.phonemes, c.maxLength, *c.breakCharacters), c.expected)
        << c.name;
  }
  // Both accessors must return the same set object, so addresses are compared and not contents.
  EXPECT_EQ(&phonemeBreakCharacters(), &phonemeChunkBreakCharacters());
  EXPECT_EQ(breaks.size(), 9u);
}

TEST(PhonemeChunkingTest, ChunksStayWithinTheLimitAndALengthBelowOneIsAnError) {
  std::string text;
  // The text is plain ASCII, so the range positions below can also index its bytes.
  for (int i = 0; i < 300; ++i) text += (i % 7 == 0) ? " " : (i % 11 == 0 ? "," : "a");
  for (std::int64_t limit : {1, 2, 3, 10, 64}) {
    std::int64_t previousEnd = 0;
    for (const auto& range : chunkPhonemeString(text, limit, phonemeChunkBreakCharacters())) {
      EXPECT_GT(range.end, range.start);
      EXPECT_LE(range.end - range.start, limit);
      // Gaps between chunks are allowed because blanks are dropped there; overlaps are not.
      EXPECT_GE(range.start, previousEnd);
      EXPECT_NE(text[range.start], ' ');
      EXPECT_NE(text[range.end - 1], ' ');
      previousEnd = range.end;
    }
  }
  for (std::int64_t bad : {0, -1}) {
    EXPECT_THROW(chunkPhonemeString("abc", bad, phonemeChunkBreakCharacters()), TTSError);
  }
}

}  // namespace
}  // namespace phoneme_chunking_test
}  // namespace drovan
