/*
 * Checks how custom vocabularies are read, cleaned, written and given CTC token ids. Text passes
 * from a file through one of two parsers, JSON or the line format, into a CustomVocabularyContext,
 * and loadVocabularyFile picks the parser from the content. Sanitizing sits on that path, so its
 * table of cases explains the texts and warnings that the file tests expect. The config tests
 * cover the JSON form underneath, where absent settings stay absent, while the context fills in
 * defaults.
 */
#include <gtest/gtest.h>

#include "ASR/CustomVocabulary/CtcTokenizer.h"
#include "ASR/CustomVocabulary/CustomVocabularyConfig.h"
#include "ASR/CustomVocabulary/CustomVocabularyContext.h"
#include "TokenizerFiles.h"
#include "foundation/FileError.h"
#include "foundation/JsonError.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

using testing::writeText;
using Strings = std::vector<std::string>;

// Supplies a folder for the input files and a log capture, since sanitizing problems of a loaded
// file show up in the log and not in the result.
class CustomVocabularyContextTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, const std::string& text) {
    writeText(dir.path() / name, text);
    return dir.path() / name;
  }
  // Keeps the order of logging, which the tests compare as a whole.
  Strings warnings() const {
    Strings lines;
    for (const auto& record : capture.records()) {
      if (record.category == "CustomVocabulary") lines.push_back(record.message);
    }
    return lines;
  }
  foundation::TemporaryDirectory dir;
  oslog::LogCapture capture;
};

TEST_F(CustomVocabularyContextTest, SanitizeWarnsInOrderAndDropsOnlyBlankCharacters) {
  const struct {
    const char* text;
    const char* cleaned;
    Strings warnings;
  } cases[] = {
      {"   ", "   ", {}},
      {"Café", "Café", {"contains diacritics - consider adding ASCII alias"}},
      {"Cafe\u0301", "Cafe\u0301", {"contains diacritics - consider adding ASCII alias"}},
      {"New\tYork", "NewYork", {"contains control characters"}},
      {"a\u00a0b\u200b",
       "ab\u200b",
       {"contains control characters", "contains unusual characters"}},
      {"a b\r\n", "a b", {"contains control characters"}},
      {"\n", "", {"contains control characters"}},
      {"no\u00a0break", "no\u00a0break", {}},
      {"line\u2028sep", "line\u2028sep", {"contains unusual characters"}},
      {"R2-D2", "R2-D2", {"contains numbers", "contains unusual characters"}},
      {"C#", "C#", {"contains unusual characters"}},
      {"Zoë", "Zoë", {"contains diacritics - consider adding ASCII alias"}},
      {"O'Brien-Smith", "O'Brien-Smith", {}},
      {"٣", "٣", {"contains numbers", "contains unusual characters"}},
  };
  for (const auto& c : cases) {
    auto result = CustomVocabularyContext::sanitize(c.text);
    EXPECT_EQ(result.text, c.cleaned) << c.text;
    // Order matters here: diacritics or control characters or numbers come before the unusual
    // characters.
    EXPECT_EQ(result.warnings, c.warnings) << c.text;
  }
}

TEST_F(CustomVocabularyContextTest, JsonFileKeepsTextsLogsWarningsAndClamps) {
  auto path =
      file("v.json", R"({"alpha": 0.7, "minTermLength": 2, "unknown": [1], "minCtcScore": null,
    "terms": [
      {"text": "   "},
      {"text": "Café", "aliases": ["cafe", "\n", "Kaffee\t"], "weight": 2.5},
      {"text": "New\tYork", "minSimilarity": 1.7, "tokenIds": [1, 2], "ctcTokenIds": [3]},
      {"text": "\n"},
      {"text": "Neg", "minSimilarity": -0.2, "aliases": ["\t"]}
    ]})");
  auto vocabulary = CustomVocabularyContext::load(path);
  // Five terms go in and four come out. Only "\n" is dropped, as it is empty after cleaning; "   "
  // is kept, because plain spaces are not removed.
  ASSERT_EQ(vocabulary.terms.size(), 4u);
  EXPECT_EQ(vocabulary.terms[0].text, "   ");
  // Aliases are cleaned like terms: "\n" vanishes and "Kaffee\t" loses its tab.
  EXPECT_EQ(vocabulary.terms[1].aliases, (Strings{"cafe", "Kaffee"}));
  EXPECT_EQ(vocabulary.terms[1].weight, 2.5f);
  EXPECT_EQ(vocabulary.terms[1].textLowercased, "café");
  EXPECT_EQ(vocabulary.terms[2].text, "NewYork");
  // Out-of-range similarities are pulled to the nearest bound instead of failing the file: 1.7
  // becomes 1 and, below, -0.2 becomes 0.
  EXPECT_EQ(vocabulary.terms[2].minSimilarity, 1.0f);
  EXPECT_EQ(vocabulary.terms[2].tokenIds, (std::vector<int>{1, 2}));
  EXPECT_EQ(vocabulary.terms[2].ctcTokenIds, (std::vector<int>{3}));
  EXPECT_EQ(vocabulary.terms[3].minSimilarity, 0.0f);
  // When cleaning leaves no alias, the list itself is absent and not empty.
  EXPECT_FALSE(vocabulary.terms[3].aliases.has_value());
  EXPECT_FLOAT_EQ(vocabulary.alpha, 0.7f);
  // An explicit null counts like a missing key, so the default applies. The unknown key in the
  // file is ignored.
  EXPECT_FLOAT_EQ(vocabulary.minCtcScore, -12.0f);
  EXPECT_FLOAT_EQ(vocabulary.minSimilarity, 0.52f);
  EXPECT_FLOAT_EQ(vocabulary.minCombinedConfidence, 0.54f);
  EXPECT_EQ(vocabulary.minTermLength, 2);
  // Warnings quote the text as it was before cleaning. The aliases with control characters log
  // nothing, while the dropped term logs two lines, first the finding and then the skip.
  EXPECT_EQ(warnings(), (Strings{"Term 'Café': contains diacritics - consider adding ASCII alias",
                                 "Term 'New\tYork': contains control characters",
                                 "Term '\n': contains control characters",
                                 "Term '\n' is empty after sanitization, skipping"}));
}

TEST_F(CustomVocabularyContextTest, JsonFileOfWrongShapeFailsAsAWhole) {
  const char* bad[] = {
      R"({"alpha": 1})",                                // no terms
      R"({"terms": [{"weight": 1}]})",                  // no text
      R"({"terms": [{"text": "a", "aliases": "b"}]})",  // wrong type
      R"({"terms": [], "minTermLength": 2.5})",         // not an integer
      R"({"terms": [{"text": "a"}])",                   // not JSON
  };
  // Each failure names the file, and the field or the place in the text where it failed.
  const char* where[] = {"terms", "terms[0]", "terms[0].aliases", "minTermLength", "line 1"};
  // Both arrays are read with the same index, so a new bad text needs its place added at the same
  // position.
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    const char* json = bad[i];
    try {
      CustomVocabularyContext::load(file("bad.json", json));
      ADD_FAILURE() << json;
    } catch (const foundation::JsonError& error) {
      EXPECT_TRUE(error.description().starts_with("The data couldn\u2019t be read because it is"))
          << error.description();
      EXPECT_NE(error.description().find("(" + (dir.path() / "bad.json").string() + ": "),
                std::string::npos)
          << error.description();
      EXPECT_NE(error.description().find(where[i]), std::string::npos) << error.description();
    }
  }
  // A file that cannot be read is a different error type from one with bad content.
  EXPECT_THROW(CustomVocabularyContext::load(dir.path() / "missing.json"), foundation::FileError);
  // An empty list of terms is valid, unlike a missing one, and the settings take their defaults.
  auto empty = CustomVocabularyContext::load(file("e.json", R"({"terms": []})"));
  EXPECT_TRUE(empty.terms.empty());
  EXPECT_EQ(empty.minTermLength, 3);
}

TEST_F(CustomVocabularyContextTest, ConfigEncodesOnlyPresentKeysAndRoundTrips) {
  CustomVocabularyConfig config;
  config.terms.emplace_back("Kafka");
  // The arguments after the text are weight, aliases, tokenIds, ctcTokenIds and minSimilarity.
  // tokenIds is left out here, so its key must not appear in the JSON.
  config.terms.emplace_back("Zoë", 1.5f, Strings{"Zoe"}, std::nullopt, std::vector<int>{4, 5},
                            0.25f);
  config.minTermLength = 4;
  const std::string json = config.encoded();
  // The comparison is by text, so it also fixes the order of the keys. 1.5 and 0.25 are exact in
  // binary and print without rounding digits.
  EXPECT_EQ(json, R"({"terms":[{"text":"Kafka"},{"text":"Zoë","weight":1.5,"aliases":["Zoe"],)"
                  R"("ctcTokenIds":[4,5],"minSimilarity":0.25}],"minTermLength":4})");
  auto decoded = CustomVocabularyConfig::decode(json);
  EXPECT_EQ(decoded.terms, config.terms);
  EXPECT_EQ(decoded.minTermLength, 4);
  // The config keeps "not given" apart from a value; the default is not filled in at this level.
  EXPECT_FALSE(decoded.alpha.has_value());
  // The clamp belongs to decoding a single term, so it also holds without a context.
  EXPECT_EQ(CustomVocabularyTerm::decode(R"({"text":"A","minSimilarity":-3})").minSimilarity, 0.0f);
}

TEST_F(CustomVocabularyContextTest, SimpleFormatParsesLinesAliasesAndComments) {
  // Lines end at CR LF, CR, LF, vertical tab, U+0085 and U+2028. A # starts a comment only as the
  // first character after leading blanks, so "C#" survives. The first colon splits term from
  // aliases, which makes "a:b:c" the term "a" with the alias "b:c". The line ": alias" has no term
  // and is skipped, and empty pieces between commas are dropped, leaving only "x" for the last
  // term.
  auto path = file("v.txt",
                   "# database names\r\nPostgres: postgress, postgre sequel\rKafka\n"
                   ": alias\nterm:\na:b:c\n  # note\nC#: csharp\u2028Line\u0085Next\x0b"
                   "Tab\tTerm:  , x ,\n\n   \n");
  auto vocabulary = CustomVocabularyContext::loadFromSimpleFormat(path);
  const struct {
    const char* text;
    std::optional<Strings> aliases;
  } expected[] = {{"Postgres", Strings{"postgress", "postgre sequel"}},
                  {"Kafka", std::nullopt},
                  {"term", std::nullopt},
                  {"a", Strings{"b:c"}},
                  {"C#", Strings{"csharp"}},
                  {"Line", std::nullopt},
                  {"Next", std::nullopt},
                  {"TabTerm", Strings{"x"}}};
  ASSERT_EQ(vocabulary.terms.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(vocabulary.terms[i].text, expected[i].text);
    EXPECT_EQ(vocabulary.terms[i].aliases, expected[i].aliases) << expected[i].text;
    // The line format has no place for a weight, so each term gets 10; a JSON term without one has
    // none.
    EXPECT_EQ(vocabulary.terms[i].weight, 10.0f);
    EXPECT_FALSE(vocabulary.terms[i].minSimilarity.has_value());
  }
  // Texts are cleaned, as "TabTerm" shows, but nothing is logged, although "C#" would give a
  // warning in a JSON file.
  EXPECT_TRUE(warnings().empty());
  // The byte 0xE9 followed by a line feed is not valid UTF-8, and the load fails instead of
  // replacing it.
  EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(file("latin1.txt", "Caf\xe9\n")),
               foundation::FileError);
}

TEST_F(CustomVocabularyContextTest, FormatIsChosenByTheFirstSignificantByte) {
  // Space, line feed, tab and carriage return are passed over before the deciding byte, here the
  // brace.
  auto json = CustomVocabularyContext::loadVocabularyFile(
      file("a", " \n\t\r{\"terms\": [{\"text\": \"Kafka\"}]}"));
  ASSERT_EQ(json.terms.size(), 1u);
  EXPECT_FALSE(json.terms[0].weight.has_value());  // JSON, not the simple format
  // Without any significant byte the result is a vocabulary with no terms and default settings,
  // not an error.
  auto empty = CustomVocabularyContext::loadVocabularyFile(file("b", ""));
  EXPECT_TRUE(empty.terms.empty());
  EXPECT_FLOAT_EQ(empty.minSimilarity, 0.52f);
  // Read as JSON this text would have no terms. As a line it is split at its colon and gives one,
  // which tells the two parsers apart.
  auto bom = CustomVocabularyContext::loadVocabularyFile(file("c", "\xef\xbb\xbf{\"terms\": []}"));
  EXPECT_EQ(bom.terms.size(), 1u);  // the byte-order mark sends it to the simple format
}

TEST_F(CustomVocabularyContextTest, AttachingCtcIdsEncodesOnlyTermsWithout) {
  auto tokenizer = CtcTokenizer::load(testing::customVocabularyFixtures());
  CustomVocabularyContext vocabulary;
  vocabulary.minTermLength = 5;
  vocabulary.terms.emplace_back("Kafka", 2.0f, Strings{"kafka"}, std::vector<int>{9});
  // An empty id list is treated like an absent one, so this term is encoded too.
  vocabulary.terms.emplace_back("Postgres", std::nullopt, std::nullopt, std::nullopt,
                                std::vector<int>{});
  vocabulary.terms.emplace_back("Keep", std::nullopt, std::nullopt, std::nullopt,
                                std::vector<int>{12345});
  // The count covers the two terms encoded here and leaves out "Keep", which already has an id.
  // That id is taken over as it is, and weights, aliases, tokenIds and settings pass through
  // unchanged.
  auto attached = vocabulary.attachingCtcTokenIds(tokenizer);
  EXPECT_EQ(attached.tokenizedCount, 2);
  EXPECT_TRUE(attached.droppedTerms.empty());
  ASSERT_EQ(attached.vocabulary.terms.size(), 3u);
  EXPECT_EQ(attached.vocabulary.terms[0].ctcTokenIds, tokenizer.encode("Kafka"));
  EXPECT_EQ(attached.vocabulary.terms[0].tokenIds, std::vector<int>{9});
  EXPECT_EQ(attached.vocabulary.terms[0].aliases, Strings{"kafka"});
  EXPECT_EQ(attached.vocabulary.terms[1].ctcTokenIds, tokenizer.encode("Postgres"));
  EXPECT_EQ(attached.vocabulary.terms[2].ctcTokenIds, std::vector<int>{12345});
  EXPECT_EQ(attached.vocabulary.minTermLength, 5);
}

}  // namespace
}  // namespace drovan
