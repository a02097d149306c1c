#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TTS/Supertonic3/Supertonic3TextChunker.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Chunks = std::vector<std::string>;

std::string sentenceOf(std::size_t length, char letter) {
  return std::string(length - 1, letter) + ".";
}

TEST(Supertonic3TextChunkerTest, PacksParagraphsSentencesPartsAndWords) {
  const std::string s1 = sentenceOf(30, 'a'), s2 = sentenceOf(30, 'b'), s3 = sentenceOf(30, 'c');
  const std::string p1(29, 'p'), p2(29, 'q'), p3(29, 'r');
  const std::string longWord(100, 'x');
  struct Case {
    std::string text;
    int limit;
    Chunks expected;
  };
  const std::vector<Case> cases = {
      {" \n\t \n ", 70, {}},
      {"", 70, {}},
      // Paragraphs stay apart even when they would fit together.
      {"Hello there.\n\nGood bye.", 70, {"Hello there.", "Good bye."}},
      {"One.\n \t\n\n  Two.", 70, {"One.", "Two."}},
      // A single line break does not split a paragraph.
      {"Line one\nline two", 70, {"Line one\nline two"}},
      {s1 + " " + s2 + " " + s3, 70, {s1 + " " + s2, s3}},
      // Comma parts: the second comma disappears at the cut.
      {p1 + ", " + p2 + ", " + p3, 70, {p1 + ", " + p2, p3}},
      // A word longer than the limit is a chunk of its own.
      {"Go " + longWord + " now", 70, {"Go", longWord, "now"}},
      // Line breaks separate words like spaces in the word step.
      {std::string(40, 'w') + "\n" + std::string(40, 'v'),
       70,
       {std::string(40, 'w'), std::string(40, 'v')}},
      // Two sentences of 61 characters: one chunk in Latin scripts, two for Korean and Japanese.
      {s1 + " " + s2, 70, {s1 + " " + s2}},
      {s1 + " " + s2, 57, {s1, s2}},
      {"I met Dr. Smith at the clinic by the old station building on the hill. Then we "
       "left.",
       70,
       {"I met Dr. Smith at the clinic by the old station building on the hill.", "Then we left."}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Supertonic3TextChunker::chunkText(c.text, c.limit), c.expected) << c.text;
}

TEST(Supertonic3TextChunkerTest, CountsCharactersNotBytes) {
  // 60 accented letters (120 bytes, 60 characters) stay one chunk at 70.
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "\u00e9";
  EXPECT_EQ(Supertonic3TextChunker::chunkText(accented, 70), Chunks{accented});
  // A Japanese run without ASCII punctuation stays one chunk whatever its length.
  std::string japanese;
  for (int i = 0; i < 100; ++i) japanese += "\u65e5\u672c\u3002";
  auto chunks = Supertonic3TextChunker::chunkText(japanese, 57);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(foundation::graphemeCount(chunks[0]), 300u);
}

TEST(Supertonic3TextChunkerTest, AbbreviationsAndDecimalsDoNotEndSentences) {
  for (const char* abbreviation : Supertonic3TextChunker::abbreviations) {
    auto text = std::string("See ") + abbreviation + " Next one.";
    EXPECT_EQ(Supertonic3TextChunker::sentences(text), Chunks{text}) << abbreviation;
  }
  EXPECT_EQ(std::size(Supertonic3TextChunker::abbreviations), 21u);
  EXPECT_EQ(Supertonic3TextChunker::sentences("See Xy. Next one!  Last? end"),
            (Chunks{"See Xy. ", "Next one!  ", "Last? ", "end"}));
  EXPECT_EQ(Supertonic3TextChunker::sentences("Pay 3.5 now. Visit example.com today."),
            (Chunks{"Pay 3.5 now. ", "Visit example.com today."}));
  EXPECT_EQ(Supertonic3TextChunker::paragraphs("a\n\nb\n \nc"), (Chunks{"a", "b", "c"}));
}

}  // namespace
}  // namespace drovan
