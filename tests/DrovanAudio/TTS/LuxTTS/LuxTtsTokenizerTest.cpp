/*
 * Checks how LuxTtsTokenizer reads a tokens.txt table and turns text into ids. Good tables are
 * tested from a file and through parse, with log captures to see which unknown symbols are
 * reported. Broken tables must raise a tokenizer failure that quotes the offending line or token,
 * and unreadable files one that names the path.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsTokenizer.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace luxtts_tokenizer_test {

// Keeps the messages of the tokenizer's own category. A capture goes on collecting, so later
// checks look at the last entry or compare counts.
std::vector<std::string> warnings(const oslog::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.category == "LuxTtsTokenizer") out.push_back(r.message);
  }
  return out;
}

std::string tokenizerFailure(const std::string& text) {
  try {
    LuxTtsTokenizer::parse(text);
  } catch (const LuxTtsError& error) {
    EXPECT_EQ(error.errorCase(), LuxTtsError::Kind::tokenizerFailed);
    return error.description();
  }
  // Matches no expected description, so a malformed text that is accepted fails the caller's
  // comparison.
  return "(parsed)";
}

TEST(LuxTtsTokenizerTest, ReadsFileAndMapsScalarsDroppingUnknownOnes) {
  foundation::TemporaryDirectory dir("luxtts-tokens-");
  const auto path = dir.path() / "tokens.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. The blank line is skipped, which leaves five tokens, among them a lone space, an id with
  // a plus sign and a negative one.
  std::ofstream(path) << "_\t0\na\t5\n\n\xC9\x99\t+7\n \t-3\nab\t9\n";
  const LuxTtsTokenizer tokenizer(path);
  EXPECT_EQ(tokenizer.padId(), 0);
  EXPECT_EQ(tokenizer.vocabSize(), 5u);
  EXPECT_EQ(tokenizer.tokenToId().at("ə"), 7);
  EXPECT_EQ(tokenizer.tokenToId().at(" "), -3);

  oslog::LogCapture capture;
  // Text is looked up one scalar at a time: both a's are found, while b is unknown although "ab"
  // is in the table.
  EXPECT_EQ(tokenizer.tokenIds(std::string_view("aab")), (std::vector<std::int64_t>{5, 5}));
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{"Skipped OOV phoneme tokens: b"}));
  // Unknown symbols once each, sorted by scalar; a token of two scalars never matches.
  EXPECT_EQ(tokenizer.tokenIds(std::string_view("ʔ a xʔəab")),
            (std::vector<std::int64_t>{-3, 5, -3, 7, 5}));
  EXPECT_EQ(warnings(capture).back(), "Skipped OOV phoneme tokens: b x ʔ");
  EXPECT_TRUE(tokenizer.tokenIds(std::string_view("")).empty());
  const auto logged = warnings(capture).size();
  // A list is looked up by whole entries, so "ab" now gives 9. The unknown "zz" is dropped without
  // a warning.
  EXPECT_EQ(tokenizer.tokenIds(std::vector<std::string>{"a", "zz", "ab", "a"}),
            (std::vector<std::int64_t>{5, 9, 5}));
  EXPECT_EQ(warnings(capture).size(), logged);
}

TEST(LuxTtsTokenizerTest, TokensWrittenDecomposedMatchComposedText) {
  // The first token is written as e plus a combining accent, two scalars. It has to be composed
  // while loading, or a lookup by single scalars could never find it.
  const auto tokenizer = LuxTtsTokenizer::parse("_\t0\ne\u0301\t5\n\u00C5\t6\n");
  oslog::LogCapture capture;
  // U+00E9 and the Angstrom sign U+212B are the two tokens composed.
  EXPECT_EQ(tokenizer.tokenIds(std::string_view("\u00E9\u212B\u00C5")),
            (std::vector<std::int64_t>{5, 6, 6}));
  EXPECT_TRUE(warnings(capture).empty());
  EXPECT_EQ(tokenizer.tokenIds(std::vector<std::string>{"\u00E9", "e\u0301", "A\u030A"}),
            (std::vector<std::int64_t>{5, 5, 6}));
}

TEST(LuxTtsTokenizerTest, RefusesMalformedFilesQuotingTheLine) {
  // A line needs exactly one tab followed by an integer with at most one sign, no spaces around
  // it, and a value that fits the id type.
  const struct {
    std::string text;
    std::string description;
  } cases[] = {
      {"_\t0\na\t5\tx\n", "malformed tokens.txt line: a\t5\tx"},
      {"_\t0\na\t\n", "malformed tokens.txt line: a\t"},
      {"_\t0\na 5\n", "malformed tokens.txt line: a 5"},
      {"_\t0\na\t 5\n", "malformed tokens.txt line: a\t 5"},
      {"_\t0\na\t5 \n", "malformed tokens.txt line: a\t5 "},
      {"_\t0\na\t+-5\n", "malformed tokens.txt line: a\t+-5"},
      {"_\t0\na\t99999999999999999999\n", "malformed tokens.txt line: a\t99999999999999999999"},
      // A carriage return joins the line feed after it: the whole file is one line.
      {"_\t0\r\na\t5\r\n", "malformed tokens.txt line: _\t0\r\na\t5\r\n"},
      {"_\t0\na\t5\na\t6\n", "duplicate token: a"},
      // Two spellings of one token are one token.
      {"_\t0\n\u00E9\t5\ne\u0301\t6\n", "duplicate token: e\u0301"},
      {"a\t5\nb\t6\n", "tokens.txt has no pad token '_'"},
      {"", "tokens.txt has no pad token '_'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenizerFailure(c.text), "LuxTTS tokenizer failure: " + c.description) << c.text;
  }
  // The last line needs no line feed, and the pad id may be negative.
  EXPECT_EQ(LuxTtsTokenizer::parse("_\t-2").padId(), -2);
}

TEST(LuxTtsTokenizerTest, UnreadableFilesNameThePath) {
  foundation::TemporaryDirectory dir("luxtts-tokens-");
  const auto missing = dir.path() / "missing.txt";
  const auto invalid = dir.path() / "latin1.txt";
  // In UTF-8 the byte E9 must be followed by two continuation bytes; here a tab follows, so the
  // file is not valid text.
  std::ofstream(invalid) << "_\t0\n\xE9\t1\n";
  for (const auto& path : {missing, dir.path(), invalid}) {
    try {
      // The braces matter: with parentheses this would declare a new variable named path instead
      // of opening the file.
      LuxTtsTokenizer{path};
      ADD_FAILURE() << path;
    } catch (const LuxTtsError& error) {
      // Checks only that the message starts this way, since the reason after the colon differs
      // between a missing file, a folder and bad text.
      EXPECT_EQ(error.description().rfind(
                    "LuxTTS tokenizer failure: cannot read " + path.string() + ": ", 0),
                0u)
          << error.description();
    }
  }
}

}  // namespace luxtts_tokenizer_test
}  // namespace drovan
