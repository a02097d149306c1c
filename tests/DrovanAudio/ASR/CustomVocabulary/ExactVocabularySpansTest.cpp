/*
 * Checks how exact spellings of vocabulary terms are found in a transcript, how those spans gate a
 * proposed replacement, and how short words and stopwords are treated. Small helpers turn plain
 * text into timed words, strings into terms and a run of word indices into a candidate, which the
 * tests pass to the functions under test. Expected ranges are half-open word indices, while
 * candidateOver takes an inclusive last index, so the two conventions meet in the gate test.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ASR/CustomVocabulary/ExactVocabularySpans.h"

namespace drovan::rescoring {
namespace {

using Range = VocabularyRescorer::Range;
using WordTiming = VocabularyRescorer::WordTiming;

// Splits at whitespace only, so punctuation stays attached and "mayor," is one word. Words start
// 0.3 apart and last 0.25, so word 2 runs from 0.6 to 0.85 and no two overlap.
std::vector<WordTiming> wordsOf(const std::string& text) {
  std::vector<WordTiming> words;
  std::istringstream stream(text);
  std::string word;
  while (stream >> word) {
    const double start = 0.3 * static_cast<double>(words.size());
    words.push_back(WordTiming{word, start, start + 0.25, std::nullopt, std::nullopt});
  }
  return words;
}

std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
  std::vector<CustomVocabularyTerm> terms;
  for (const auto& text : texts) terms.emplace_back(text);
  return terms;
}

// Both ends are inclusive: over the gate test's words, 2 to 4 gives the phrase "w2 york city" and
// a span length of 3. The indices are not checked, so last must be below words.size().
CTCMatchCandidate candidateOver(std::int64_t first, std::int64_t last, std::string term,
                                const std::vector<WordTiming>& words) {
  CTCMatchCandidate candidate;
  candidate.vocabTerm = std::move(term);
  for (std::int64_t i = first; i <= last; ++i) {
    candidate.spanIndices.push_back(i);
    if (!candidate.originalPhrase.empty()) candidate.originalPhrase += ' ';
    candidate.originalPhrase += words[static_cast<std::size_t>(i)].word;
  }
  candidate.spanLength = last - first + 1;
  return candidate;
}

TEST(ExactVocabularySpansTest, FindsExactSpellingsWithPossessives) {
  auto words = wordsOf("we met New York today and New York's mayor, \u201Cnew\u201D york\u2019s.");
  const auto spans =
      exactVocabularySpans(words, termsOf({"New York", "Mayor", "a b c d e f g h i j k l"}));
  // Spans of all forms come back merged in word order. The possessives at words 7 and 10 still
  // match, and {8, 9} is "mayor,".
  EXPECT_EQ(spans.spans, (std::vector<Range>{{2, 4}, {6, 8}, {8, 9}, {9, 11}}));
  ASSERT_EQ(spans.spansByForm.size(), 2u);
  EXPECT_EQ(spans.spansByForm.at("new york"), (std::vector<Range>{{2, 4}, {6, 8}, {9, 11}}));
  EXPECT_EQ(spans.spansByForm.at("mayor"), (std::vector<Range>{{8, 9}}));
  // Aliases take no part, and a term longer than the transcript finds nothing.
  EXPECT_TRUE(exactVocabularySpans(wordsOf("big apple"),
                                   {CustomVocabularyTerm("New York", std::nullopt,
                                                         std::vector<std::string>{"big apple"})})
                  .spans.empty());
  EXPECT_TRUE(exactVocabularySpans(wordsOf("new"), termsOf({"New York"})).spans.empty());
}

TEST(ExactVocabularySpansTest, GateAgainstExactMatches) {
  const auto words = wordsOf("w0 w1 w2 york city w5 ?! w7");
  struct Case {
    std::int64_t first, last;
    std::string term;
    std::vector<Range> spans;
    bool expected;
  };
  // Words 3 and 4 are "york city". A candidate over 2 to 4 covers the half-open range {2, 5}, so a
  // match at {3, 6} sticks out by one word.
  const std::vector<Case> cases = {
      {2, 4, "anything", {{3, 6}}, false},         // cuts through the match
      {2, 4, "New York City", {{3, 5}}, true},     // match at the end and not the start
      {2, 4, "York City Now", {{3, 5}}, false},    // match at the start of the replacement
      {2, 4, "Yorkcityyorkcity", {{3, 5}}, true},  // the second occurrence is anchored right
      {2, 4, "Bigyorkcity", {{3, 5}}, true},
      {3, 4, "York City", {{3, 5}}, true},
      {2, 4, "anything", {{1, 2}, {5, 6}}, true},  // no overlap
      {5, 6, "anything", {{6, 7}}, true},          // punctuation-only match is ignored
      {2, 4, "...", {{3, 5}}, false},              // replacement without letters
      {2, 4, "anything", {{3, 3}}, true},          // empty span
  };
  for (const auto& c : cases) {
    EXPECT_EQ(respectsExactMatches(candidateOver(c.first, c.last, c.term, words), c.spans, words),
              c.expected)
        << c.term;
  }
  // A candidate without any word indices is refused even when there are no exact spans to protect.
  CTCMatchCandidate empty;
  EXPECT_FALSE(respectsExactMatches(empty, {}, words));
}

TEST(ExactVocabularySpansTest, ShortWordThresholdAndStopwords) {
  // Three letters against six lift 0.5 to 0.8, but 0.9 stays, so the rule raises a threshold and
  // does not lower it.
  EXPECT_FLOAT_EQ(shortWordThreshold("abc", "abcdef", 0.5f), 0.8f);
  EXPECT_FLOAT_EQ(shortWordThreshold("abc", "abcdef", 0.9f), 0.9f);
  EXPECT_FLOAT_EQ(shortWordThreshold("abcde", "abcdefghij", 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(shortWordThreshold("abcd", "abcde", 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(shortWordThreshold("abc", "", 0.5f), 0.5f);

  // The sizes are pinned, so adding or removing a stopword means updating these counts too.
  EXPECT_EQ(singleWordStopwords().size(), 122u);
  EXPECT_EQ(spanStopwords().size(), 83u);
  for (const auto& word : spanStopwords()) EXPECT_TRUE(singleWordStopwords().contains(word));
  EXPECT_TRUE(spanStopwords().contains("the"));
  EXPECT_TRUE(singleWordStopwords().contains("just"));
  EXPECT_FALSE(spanStopwords().contains("just"));
  // Lookup is case-sensitive, so a word has to be lower-cased before it is looked up.
  EXPECT_FALSE(singleWordStopwords().contains("The"));
}

}  // namespace
}  // namespace drovan::rescoring
