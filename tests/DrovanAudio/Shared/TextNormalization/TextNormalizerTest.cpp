/*
 * Tests the conversion between spoken and written forms, and the step that shields words such as
 * "period" when they are meant as words. That step asks a tagger for the word class, swaps
 * protected words for private-use characters and later restores them from the recorded pairs. A
 * table-driven tagger makes those choices predictable, while the sentence tests use the default
 * one. Custom rules sit in global state, so the fixture clears them around each test.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Shared/TextNormalization/TextNormalizer.h"
#include "nemo_text_processing.h"

using drovan::TextNormalizer;
using nl::LexicalClass;

namespace {

// A tagger that answers from a table of words (the word starting at the offset).
class TableTagger : public nl::LexicalTagger {
 public:
  explicit TableTagger(std::map<std::string, LexicalClass> table) : table_(std::move(table)) {}
  // The word runs from the offset to the next space or the end of the text. A word that is not in
  // the table has no class, which is returned as an empty optional.
  std::optional<LexicalClass> lexicalClass(std::string_view text, size_t offset) const override {
    ++calls;
    size_t end = text.find(' ', offset);
    std::string word(
        text.substr(offset, end == std::string_view::npos ? std::string_view::npos : end - offset));
    auto it = table_.find(word);
    if (it == table_.end()) return std::nullopt;
    return it->second;
  }
  mutable int calls = 0;

 private:
  std::map<std::string, LexicalClass> table_;
};

// The fields of a recognition result that the binding reads and writes.
struct FakeResult {
  std::string text;
  float confidence = 0.9f;
  std::optional<std::vector<int>> tokenTimings;
  std::optional<int> performanceMetrics;
};

class TextNormalizerTest : public ::testing::Test {
 protected:
  // Rules are shared by the whole process, and one left behind by another test could change the
  // expected sentences.
  void SetUp() override { nemo_clear_rules(); }
  void TearDown() override { nemo_clear_rules(); }
};

// These are the UTF-8 bytes of U+E000 and U+E001, the first two characters of Unicode's private
// use area, handed out in that order.
const std::string kE000 = "\xEE\x80\x80";
const std::string kE001 = "\xEE\x80\x81";

}  // namespace

TEST_F(TextNormalizerTest, FlagsVersionAndPlainCalls) {
  TextNormalizer n;
  EXPECT_TRUE(n.isNativeAvailable);
  EXPECT_TRUE(n.isTnAvailable());
  EXPECT_TRUE(TextNormalizer::shared().isNativeAvailable);
  // Comparing addresses shows that shared() returns one object rather than a fresh copy per call.
  EXPECT_EQ(&TextNormalizer::shared(), &TextNormalizer::shared());
  EXPECT_EQ(n.version(), "0.3.0");
  EXPECT_EQ(n.normalize("twenty five"), "25");
  EXPECT_EQ(n.tnNormalize("$25"), "twenty five dollars");
  EXPECT_EQ(n.tnNormalizeSentence("It costs $5 now."), "It costs five dollars now.");
  EXPECT_EQ(n.normalize("bad \xFF input"), "bad \xFF input");  // the library refuses it
  // The length is given because a C string would end at the zero byte; all three bytes must come
  // back.
  EXPECT_EQ(n.normalize(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST_F(TextNormalizerTest, ProtectionUsesTheTaggerClass) {
  auto tagger = std::make_shared<TableTagger>(
      std::map<std::string, LexicalClass>{{"period", LexicalClass::noun},
                                          {"dash", LexicalClass::verb},
                                          {"plus", LexicalClass::otherWord}});
  TextNormalizer n(tagger);
  auto p = n.protectSpokenPunctuation("the  period   will dash five plus three");
  // "period" is tagged a noun and "dash" a verb, so both are replaced, while "plus", tagged
  // otherWord, stays. Runs of spaces shrink to one because the sentence is rebuilt from its words.
  EXPECT_EQ(p.text, "the " + kE000 + " will " + kE001 + " five plus three");
  // Stops the test on a mismatch, since the next line indexes the list.
  ASSERT_EQ(p.placeholders.size(), 2u);
  EXPECT_EQ(p.placeholders[0].second, "period");
  EXPECT_EQ(TextNormalizer::restore(p.text, p), "the period will dash five plus three");

  // Without a candidate word the text comes back untouched, double spaces included.
  auto none = n.protectSpokenPunctuation("  no candidates  here ");
  EXPECT_EQ(none.text, "  no candidates  here ");
  EXPECT_TRUE(none.placeholders.empty());
  // The table calls "period" a noun, yet a word standing alone is left as it is.
  auto single = n.protectSpokenPunctuation("period");
  EXPECT_EQ(single.text, "period");
  EXPECT_TRUE(single.placeholders.empty());
}

TEST_F(TextNormalizerTest, RepeatedWordTakesTheClassOfItsFirstOccurrence) {
  auto tagger = std::make_shared<TableTagger>(
      std::map<std::string, LexicalClass>{{"Dot", LexicalClass::noun}});
  TextNormalizer n(tagger);
  auto p = n.protectSpokenPunctuation("Dot and Dot");
  // The two occurrences get separate placeholders although the word is the same.
  EXPECT_EQ(p.text, kE000 + " and " + kE001);
}

// Since U+E000 is already in the input, protection is skipped altogether. Otherwise restoring
// could not tell the caller's character from a placeholder and would turn both into "period".
TEST_F(TextNormalizerTest, InputHoldingPlaceholderCharactersIsNotCorrupted) {
  auto tagger = std::make_shared<TableTagger>(
      std::map<std::string, LexicalClass>{{"period", LexicalClass::noun}});
  TextNormalizer n(tagger);
  std::string input = "keep " + kE000 + " the period";
  auto p = n.protectSpokenPunctuation(input);
  EXPECT_EQ(p.text, input);
  EXPECT_TRUE(p.placeholders.empty());
  std::string out = n.normalizeSentence(input);
  EXPECT_NE(out.find(kE000), std::string::npos);
  EXPECT_EQ(out.find("period period"), std::string::npos);
}

TEST_F(TextNormalizerTest, SentencesWithTheEnglishTagger) {
  TextNormalizer n;
  // "period" after "class" survives as a word while "five" in the same sentence still becomes a
  // digit.
  EXPECT_EQ(n.normalizeSentence("the class period ended at five"), "the class period ended at 5");
  EXPECT_EQ(n.normalizeSentence("john dot smith at example dot com"), "john.smith@example.com");
  EXPECT_EQ(n.normalizeSentence("it costs twenty five dollars"), "it costs $25");
  // The second argument limits how many words are taken together. With 1, "twenty" and "five" are
  // converted separately, giving "20 5" instead of "25".
  EXPECT_EQ(n.normalizeSentence("twenty five", 1), "20 5");
  EXPECT_EQ(n.normalizeSentence("bad \xFF input"), "bad \xFF input");
}

// When the text stays the same the result keeps its metrics of 7. When it changes, the metrics are
// dropped, while the token timings and the confidence are carried over.
TEST_F(TextNormalizerTest, NormalizingAResult) {
  TextNormalizer n;
  FakeResult same{"hello world", 0.5f, std::vector<int>{1, 2}, 7};
  FakeResult unchanged = n.normalize(same);
  EXPECT_EQ(unchanged.performanceMetrics, 7);
  FakeResult changed =
      n.normalize(FakeResult{"pay twenty five dollars", 0.5f, std::vector<int>{1, 2}, 7});
  EXPECT_EQ(changed.text, "pay $25");
  EXPECT_EQ(changed.performanceMetrics, std::nullopt);
  EXPECT_EQ(changed.tokenTimings, (std::vector<int>{1, 2}));
  EXPECT_FLOAT_EQ(changed.confidence, 0.5f);
}

// A rule added through one object is seen, used and removed through another. Matching ignores
// case, so "Acme Widget" applies to "acme widget" and is removed as "ACME WIDGET"; the replacement
// is inserted exactly as given.
TEST_F(TextNormalizerTest, RulesAreProcessWide) {
  TextNormalizer a;
  TextNormalizer b;
  a.addRule("Acme Widget", "ACME-W");
  EXPECT_EQ(b.ruleCount(), 1);
  EXPECT_EQ(b.normalizeSentence("buy an acme widget"), "buy an ACME-W");
  // The return value tells whether a rule was found, so an unknown name gives false and leaves the
  // existing rule in place.
  EXPECT_FALSE(b.removeRule("missing"));
  EXPECT_TRUE(b.removeRule("ACME WIDGET"));
  a.addRule("x", "y");
  a.clearRules();
  EXPECT_EQ(b.ruleCount(), 0);
}
