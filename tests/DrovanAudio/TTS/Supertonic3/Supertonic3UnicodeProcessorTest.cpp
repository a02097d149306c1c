/*
 * Checks how text becomes model input: it is normalized, wrapped in language tags and turned into
 * 128 ids with a mask. Since encoding cuts whatever lies beyond 128 scalars, longer text must
 * first go through the chunker and then through fitToPositions, and the tests follow that order to
 * prove that no text is lost. The decomposition is compared with python3's, and the decoding of
 * the id table is tested separately. An artificial table that adds 1000 to each scalar makes the
 * expected ids easy to compute.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "TTS/Supertonic3/Supertonic3Constants.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "TTS/Supertonic3/Supertonic3TextChunker.h"
#include "TTS/Supertonic3/Supertonic3UnicodeProcessor.h"
#include "ci/SkipOrFail.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/TemporaryDirectory.h"
#include "foundation/Unicode.h"
#include "process/Subprocess.h"

namespace drovan {
namespace {

using Kind = Supertonic3Error::Kind;

// Scalar s maps to s + 1000 for the first `size` scalars.
Supertonic3UnicodeProcessor processorOf(std::size_t size) {
  // Ids start at 1000, so a mapped scalar cannot be confused with the padding 0 or with the -1 of
  // an unmapped one. A size of 128 covers ASCII.
  Supertonic3UnicodeProcessor processor;
  processor.indexer.resize(size);
  std::iota(processor.indexer.begin(), processor.indexer.end(), 1000);
  return processor;
}

TEST(Supertonic3UnicodeProcessorTest, NormalizesAndTags) {
  struct Case {
    const char* text;
    const char* language;
    const char* expected;
  };
  // The rows also fix the order of the steps. In "a  , b" one space before the comma is removed
  // before runs of spaces are collapsed, so one space survives, whereas "a , b" loses its only
  // one. A full stop is added unless the text already ends in punctuation, a quote or a closing
  // bracket. Decomposition lengthens text: one Hangul syllable comes out as three scalars.
  const std::vector<Case> cases = {
      {"Hello world", "en", "<en>Hello world.</en>"},
      {"  Hello \n\t world  ", "en", "<en>Hello world.</en>"},
      {"Really?", "en", "<en>Really?</en>"},
      {"Room 42", "de", "<de>Room 42.</de>"},
      {"He said \u201chi\u201d", "en", "<en>He said \"hi\"</en>"},
      {"\u2018single\u2019", "en", "<en>'single'</en>"},
      {"Wait\u2026", "en", "<en>Wait...</en>"},
      {"\u7d42\u308f\u308a\u3002", "ja", "<ja>\u7d42\u308f\u308a\u3002</ja>"},
      {"\u300c\u306f\u3044\u300d", "ja", "<ja>\u300c\u306f\u3044\u300d</ja>"},
      {"e.g., this", "en", "<en>for example, this.</en>"},
      {"i.e., that", "en", "<en>that is, that.</en>"},
      {"mail me@home", "en", "<en>mail me at home.</en>"},
      {"a  , b", "en", "<en>a , b.</en>"},
      {"a , b . c ! d ? e ; f : g 'h", "en", "<en>a, b. c! d? e; f: g'h.</en>"},
      {"a \u2014 b \u2013 c", "en", "<en>a - b - c.</en>"},
      {"snake_case [x] a|b c/d #tag \u2192 \u2190 z", "en", "<en>snake case x a b c d tag z.</en>"},
      {"I \u2665 you \u00a9\\ \u2606\u2661", "en", "<en>I you.</en>"},
      {"\"\"\"quoted\"\"", "en", "<en>\"quoted\"</en>"},
      {"it''''s", "en", "<en>it's.</en>"},
      {"end )", "en", "<en>end )</en>"},
      {"Caf\u00e9", "fr", "<fr>Cafe\u0301.</fr>"},
      {"\ufb01ne \uff21", "en", "<en>fine A.</en>"},
      {"\U0001F600 hi \U0001F680 \u2600\U0001F1EB\U0001F1F7", "en", "<en>hi.</en>"},
      {"\ud55c", "ko", "<ko>\u1112\u1161\u11ab.</ko>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Supertonic3UnicodeProcessor::normalize(c.text, c.language), c.expected) << c.text;
}

TEST(Supertonic3UnicodeProcessorTest, EncodesIdsAndMasks) {
  auto processor = processorOf(128);
  auto encoded = processor.encode({"Hello world"}, {"en"});
  ASSERT_EQ(encoded.ids.size(), 1u);
  ASSERT_EQ(encoded.masks.size(), 1u);
  // The opening tag takes 4 characters, the sentence with its added stop 12 and the closing tag 5,
  // which makes 21. The letter H sits at index 4 with id 1072.
  const std::string tagged = "<en>Hello world.</en>";
  ASSERT_EQ(tagged.size(), 21u);
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(encoded.ids[0][i], i < 21 ? 1000 + tagged[i] : 0) << i;
    EXPECT_EQ(encoded.masks[0][0][i], i < 21 ? 1.0f : 0.0f) << i;
  }
  // A scalar beyond the table gets -1; a long text keeps its first 128 scalars.
  auto greek = processor.encode({"\u03a9"}, {"el"});
  // Index 4 is the first position after the opening tag. Omega is scalar 937, outside the table of
  // 128 entries, yet the stop that follows it is still mapped.
  EXPECT_EQ(greek.ids[0][4], -1);
  EXPECT_EQ(greek.ids[0][5], 1000 + '.');
  // Encoding cuts without an error, so the closing tag is lost here. That is why long chunks have
  // to be split beforehand.
  auto longText = processor.encode({std::string(200, 'a')}, {"en"});
  EXPECT_EQ(longText.ids[0][127], 1000 + 'a');
  EXPECT_EQ(std::count(longText.masks[0][0].begin(), longText.masks[0][0].end(), 1.0f), 128);
  // Two texts, two rows.
  EXPECT_EQ(processor.encode({"a", "b"}, {"en", "ko"}).ids.size(), 2u);
}

TEST(Supertonic3UnicodeProcessorTest, RefusesLanguagesAndEmptyText) {
  auto processor = processorOf(128);
  struct Case {
    const char* text;
    const char* language;
    Kind kind;
  };
  // The language is checked before the text, as the pair "" and "xx" shows; the manager reports
  // the empty text first. Emptiness is judged on what remains after cleaning, so emoji or symbols
  // alone count as empty and do not become a lone full stop.
  for (const Case& c :
       {Case{"hi", "zh", Kind::unsupportedLanguage}, Case{"hi", "EN", Kind::unsupportedLanguage},
        Case{"", "xx", Kind::unsupportedLanguage},
        Case{"\U0001F600\U0001F680", "en", Kind::emptyText},
        Case{"# / # \u2665", "en", Kind::emptyText}, Case{" \n ", "ja", Kind::emptyText}}) {
    try {
      processor.encode({c.text}, {c.language});
      ADD_FAILURE() << c.text << " encoded";
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.errorCase(), c.kind) << c.text;
    }
  }
  for (const char* language : {"ko", "ja", "na", "vi"})
    EXPECT_NO_THROW(processor.encode({"x"}, {language})) << language;
}

// The decomposition agrees with python3's unicodedata on a multilingual text, leaving out
// characters that Python's Unicode version does not know.
TEST(Supertonic3UnicodeProcessorTest, DecompositionMatchesPython) {
  // The text may hold only characters that normalization decomposes or leaves alone. A curly
  // quote, a dash or an emoji would be replaced by the processor but not by python3, and the
  // comparison would fail. It must not contain a line break either, because that separates the two
  // parts of the script's output.
  const std::string fixture =
      "\u00c5ngstr\u00f6m na\u00efve r\u00e9sum\u00e9 \u0161\u010d\u0159 "
      "\u1f08\u03b8\u03ae\u03bd\u03b1 \u03ac\u03ad\u0390 "
      "\u0419\u043e\u0436\u0438\u043a \u0451\u043b\u043a\u0430 "
      "\u0622\u0645\u0646 \u0623\u0647\u0644\u0627 \ufefb "
      "\u0915\u093c\u093f\u0924\u093e\u092c \u0929 "
      "Vi\u1ec7t Nam \u0111\u1eb9p "
      "\u304c\u3071\u30ac\u30d1 \uff76\uff9e\uff8a\uff9f \u3300 "
      "\ud55c\uad6d\uc5b4 \uac01\ud790 \u3131 "
      "\u2460 \u00bd x\u00b2 \u2126 \u212b";
  foundation::TemporaryDirectory folder;
  auto input = folder.path() / "fixture.txt";
  foundation::FileManager::writeFile(input, fixture);
  const std::string script =
      "import sys, unicodedata as u\n"
      "t = open(sys.argv[1], encoding='utf-8').read()\n"
      "t = ''.join(c for c in t if u.category(c) != 'Cn')\n"
      "sys.stdout.write(t + '\\n' + u.normalize('NFKD', t))\n";
  auto result = testsupport::run({"/usr/bin/python3", "-c", script, input.string()});
  if (result.exitStatus != 0) SKIP_OR_FAIL_UNDER_CI() << "python3 is not available: " << result.err;
  // The first line is the text that python3 recognized and the rest is its decomposition.
  auto lineBreak = result.out.find('\n');
  ASSERT_NE(lineBreak, std::string::npos);
  // This filtered text, not the fixture, goes into the processor, so both sides decompose the same
  // characters.
  const std::string known = result.out.substr(0, lineBreak);
  const std::string expected = result.out.substr(lineBreak + 1);
  // Equal counts mean that python3 dropped nothing and the comparison covers the whole fixture.
  EXPECT_EQ(foundation::unicodeScalars(known).size(), foundation::unicodeScalars(fixture).size());
  // The processor ends the body with a full stop, which plain NFKD does not, so it is appended to
  // the expected text.
  EXPECT_EQ(Supertonic3UnicodeProcessor::normalizedBody(known), expected + ".");
}

// Every piece fits the model's positions, and the pieces give back the normalized text.
void expectNothingLost(const std::string& text, const std::string& language) {
  SCOPED_TRACE(language);
  // 0x11000 entries reach past the basic plane, so kana, ideographs and Hangul letters get real
  // ids instead of -1.
  auto processor = processorOf(0x11000);
  std::vector<std::string> pieces;
  for (const auto& chunk :
       Supertonic3TextChunker::chunkText(text, Supertonic3Constants::maxChunkLength(language))) {
    for (auto& piece : Supertonic3UnicodeProcessor::fitToPositions(chunk, language))
      pieces.push_back(std::move(piece));
  }
  // The text passed in must be long enough to be split, otherwise the checks below would prove
  // little.
  ASSERT_GT(pieces.size(), 1u);
  // Normalizing a piece may add a full stop, and a cut at a space drops that space, so both are
  // removed from the two sides before they are compared. The ideographic full stop stays and is
  // compared.
  auto withoutStopsAndSpaces = [](std::string body) {
    std::erase(body, '.');
    std::erase(body, ' ');
    return body;
  };
  std::string joined;
  for (const auto& piece : pieces) {
    auto tagged = Supertonic3UnicodeProcessor::normalize(piece, language);
    EXPECT_LE(foundation::unicodeScalars(tagged).size(), 128u) << piece;
    auto encoded = processor.encode({piece}, {language});
    // The closing tag reached the model: nothing was cut at 128.
    auto last = std::find(encoded.ids[0].rbegin(), encoded.ids[0].rend(), 1000 + '>');
    EXPECT_NE(last, encoded.ids[0].rend());
    joined += withoutStopsAndSpaces(Supertonic3UnicodeProcessor::normalizedBody(piece));
  }
  EXPECT_EQ(joined, withoutStopsAndSpaces(Supertonic3UnicodeProcessor::normalizedBody(text)));
}

TEST(Supertonic3UnicodeProcessorTest, OverlongChunksAreSplitWithoutLosingText) {
  // 300 Japanese characters without ASCII punctuation, several decomposing into two scalars.
  std::string japanese;
  // Three of the ten characters decompose into two scalars, so ten characters become 13 and the
  // 300 become 390.
  const char* syllables[] = {"\u304c", "\u3063", "\u3053", "\u3046", "\u3067",
                             "\u3059", "\u65e5", "\u672c", "\u3002", "\u30d1"};
  for (int i = 0; i < 300; ++i) japanese += syllables[i % 10];
  expectNothingLost(japanese, "ja");

  // A Korean paragraph of 57 characters with spaces: within the chunker's limit, but each
  // syllable is two or three scalars.
  const std::u32string hangul =
      U"\ud55c\uad6d\uc5b4\ub294 \uc544\ub984\ub2f5\uace0 \uc26c\uc6b4 "
      U"\uae00\uc790\uc785\ub2c8\ub2e4 ";
  std::u32string koreanScalars;
  // The phrase has 19 characters including its spaces, so 57 is exactly three rounds. A round
  // decomposes into 42 scalars; three make 126, or 125 without the last space. With 10 more for
  // the tags and the stop that is 135, which does not fit.
  for (std::size_t i = 0; koreanScalars.size() < 57; ++i)
    koreanScalars += hangul[i % hangul.size()];
  const std::string korean = foundation::utf8String(koreanScalars);
  ASSERT_EQ(foundation::graphemeCount(korean), 57u);
  // Confirms that the chunker leaves the text whole, so any split in the next call comes from
  // fitToPositions.
  ASSERT_EQ(Supertonic3TextChunker::chunkText(korean, 57).size(), 1u);
  expectNothingLost(korean, "ko");

  // A 200-character word.
  expectNothingLost("Before " + std::string(200, 'z') + " after", "en");
}

// A long unpunctuated paragraph is cut into pieces as long as they can be: each one fills the
// 128 positions (118 characters beside "<ja>", "</ja>" and the full stop) but the last.
TEST(Supertonic3UnicodeProcessorTest, LongUnbrokenTextGivesFullPieces) {
  std::u32string text;
  // None of these five characters decomposes, so one character costs one position.
  for (int i = 0; i < 5000; ++i) text += U"\u3042\u3044\u3046\u65E5\u672C"[i % 5];
  const auto pieces =
      Supertonic3UnicodeProcessor::fitToPositions(foundation::utf8String(text), "ja");
  // 42 full pieces hold 42 x 118 = 4956 characters, and the 43rd holds the remaining 44.
  ASSERT_EQ(pieces.size(), 43u);
  std::u32string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto scalars = foundation::unicodeScalars(pieces[i]);
    EXPECT_EQ(scalars.size(), i + 1 < pieces.size() ? 118u : 5000u - 42u * 118u) << i;
    joined += scalars;
  }
  // The pieces are plain source text: neither tags nor an added full stop are stored in them.
  EXPECT_EQ(joined, text);
}

TEST(Supertonic3UnicodeProcessorTest, FittingChunksStayAndOversizedCharactersAreRefused) {
  EXPECT_EQ(Supertonic3UnicodeProcessor::fitToPositions("Hello there", "en"),
            std::vector<std::string>{"Hello there"});
  // 118 letters fit beside "<en>", "</en>" and the full stop; 119 do not.
  EXPECT_EQ(Supertonic3UnicodeProcessor::fitToPositions(std::string(118, 'a'), "en").size(), 1u);
  auto split = Supertonic3UnicodeProcessor::fitToPositions(std::string(119, 'a'), "en");
  EXPECT_EQ(split, (std::vector<std::string>{std::string(118, 'a'), "a"}));
  // Cut at the last space that fits.
  auto words = Supertonic3UnicodeProcessor::fitToPositions(
      std::string(60, 'a') + " " + std::string(50, 'b') + " " + std::string(30, 'c'), "en");
  // The first two words with their space take 111 characters, and the third would bring them to
  // 142, over the 118 available. The space at the cut belongs to neither piece.
  EXPECT_EQ(words, (std::vector<std::string>{std::string(60, 'a') + " " + std::string(50, 'b'),
                                             std::string(30, 'c')}));
  // One character carrying 200 combining marks cannot fit.
  std::string heavy = "a";
  // The marks belong to the letter before them, and a split never separates them, so this is one
  // character of 201 scalars.
  for (int i = 0; i < 200; ++i) heavy += "\u0301";
  try {
    Supertonic3UnicodeProcessor::fitToPositions("ok " + heavy, "en");
    ADD_FAILURE() << "no error";
  } catch (const Supertonic3Error& error) {
    EXPECT_EQ(error.errorCase(), Kind::textTooLong);
    // The count is 201 scalars plus 10 for the tags and the full stop. The leading "ok " is not
    // included, since it could stand in a piece of its own.
    EXPECT_EQ(error.description(),
              "Supertonic3 input chunk has 211 chars; max chunk length is 128.");
  }
  EXPECT_THROW(Supertonic3UnicodeProcessor::fitToPositions("x", "zh"), Supertonic3Error);
}

TEST(Supertonic3UnicodeProcessorTest, IndexerHoldsOnlyIntegersWithin64Bits) {
  EXPECT_EQ(Supertonic3UnicodeProcessor::decodeIndexer("[1, -2, 3]"),
            (std::vector<std::int64_t>{1, -2, 3}));
  // The two ends of the 64-bit range must survive exactly. Passing through a double would lose the
  // last digits of the larger one.
  EXPECT_EQ(
      Supertonic3UnicodeProcessor::decodeIndexer("[9223372036854775807, -9223372036854775808]"),
      (std::vector<std::int64_t>{INT64_MAX, INT64_MIN}));
  EXPECT_TRUE(Supertonic3UnicodeProcessor::decodeIndexer("[]").empty());
  // Numbers must be written as integers, so 2.0 and 1e3 are refused although their values are
  // whole. 2^63 is the first value too large, and 2^64 would turn into 0 if its upper bits were
  // dropped. The other entries are not arrays, hold something other than numbers or break off
  // early.
  for (const char* bad :
       {"[1.5]", "[2.0]", "[1e3]", "[9223372036854775808]", "[18446744073709551616]",
        "[99999999999999999999999]", "{}", "[\"1\"]", "[null]", "[[1]]", "[1,", "7"}) {
    EXPECT_THROW(Supertonic3UnicodeProcessor::decodeIndexer(bad), foundation::JsonError) << bad;
  }
}

}  // namespace
}  // namespace drovan
