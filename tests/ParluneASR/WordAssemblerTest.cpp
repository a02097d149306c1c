/*
 * Checks how assembleWords groups timed tokens into words, comparing each result with an exact
 * expected list. Token times are in seconds and word times in whole milliseconds. A token that
 * begins with the marker opens a new word, punctuation joins the word before it, and Han text
 * under "zh" gives one word per character.
 */
#include <gtest/gtest.h>

#include "Transcript/WordAssembler.h"

namespace {

using parlune::TextToken;
using parlune::TimedWord;
// A std::string rather than a literal, so that kBar + "to" concatenates in the table.
const std::string kBar = "\u2581";

// The flag closing each expected word is false on a first word and between Han characters, and
// true on the other later words.
struct Case {
  const char* name;
  std::vector<TextToken> tokens;
  std::string language;
  std::string marker;
  std::vector<TimedWord> words;
};

TEST(WordAssemblerTest, Cases) {
  const std::vector<Case> cases = {
      {"empty", {}, "en", " ", {}},
      {"leading punctuation is a word",
       {{"!", 0, 0.1}, {" hi", 0.1, 0.2}},
       "en",
       " ",
       {{"!", 0, 100, false}, {"hi", 100, 200, true}}},
      {"comma joins previous word",
       {{" Hello", 0, 0.5}, {",", 0.5, 0.6}, {" world", 0.6, 1.0}},
       "en",
       " ",
       {{"Hello,", 0, 600, false}, {"world", 600, 1000, true}}},
      {"bar marker joins pieces",
       {{kBar + "to", 0, 0.2}, {"day", 0.2, 0.4}},
       "en",
       kBar,
       {{"today", 0, 400, false}}},
      {"break character splits",
       {{"oui", 0, 0.2}, {".", 0.2, 0.3}, {"non", 0.3, 0.5}},
       "fr",
       kBar,
       {{"oui.", 0, 300, false}, {"non", 300, 500, true}}},
      {"no break joins",
       {{"oui", 0, 0.2}, {"non", 0.3, 0.5}},
       "fr",
       kBar,
       {{"ouinon", 0, 500, false}}},
      {"marker-only token starts a word",
       {{"a", 0, 0.1}, {kBar, 0.1, 0.1}, {"b", 0.2, 0.3}},
       "en",
       kBar,
       {{"a", 0, 100, false}, {"b", 200, 300, true}}},
      {"han characters",
       {{"你好", 1, 1.5}},
       "zh",
       kBar,
       {{"你", 1000, 1500, false}, {"好", 1000, 1500, false}}},
      {"latin run in ja",
       {{"ab", 0, 0.1}, {"cd", 0.1, 0.2}},
       "ja",
       kBar,
       {{"abcd", 0, 200, false}}},
      {"marked latin in ja",
       {{"ab", 0, 0.1}, {kBar + "cd", 0.1, 0.2}},
       "ja",
       kBar,
       {{"ab", 0, 100, false}, {"cd", 100, 200, true}}},
      {"han then marked latin",
       {{"中", 0, 0.1}, {kBar + "hello", 0.1, 0.2}},
       "zh",
       kBar,
       {{"中", 0, 100, false}, {"hello", 100, 200, true}}},
      {"ZH is not per-character", {{"你好", 0, 0.1}}, "ZH", kBar, {{"你好", 0, 100, false}}},
      {"rounding halves away",
       {{"a", 0.0625, 0.0015}, {" b", 0.1234, 0.2}},
       "en",
       " ",
       {{"a", 63, 2, false}, {"b", 123, 200, true}}},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(parlune::assembleWords(c.tokens, c.language, c.marker), c.words) << c.name;
  }
}

}  // namespace
