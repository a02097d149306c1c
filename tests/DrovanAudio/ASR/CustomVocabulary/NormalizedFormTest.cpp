#include <gtest/gtest.h>

#include "ASR/CustomVocabulary/NormalizedForm.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"

namespace drovan {
namespace {

TEST(NormalizedFormTest, NormalizedForMatching) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello,  World!", "hello world"},
      {"rock'n'roll", "rock'n'roll"},
      {"e-mail", "e-mail"},
      {"a , b", "a b"},
      {"a,b", "ab"},
      {"?!...", ""},
      {"", ""},
      {"it\u2019s", "its"},
      {"it's", "it's"},
      {"a\rb", "ab"},
      {" \t\n lead  \t trail \n", "lead trail"},
      {"\u201CZo\u00EB\u201D", "zo\u00EB"},
      {"Caf\u00E9", "caf\u00E9"},
      {"Cafe\u0301", "cafe\u0301"},  // the combining mark is kept as a mark
      {"R2-D2 #1", "r2-d2 1"},
      {"\u00AB\u00BFQu\u00E9?\u00BB", "qu\u00E9"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalizedForMatching(input), expected) << input;
  }
}

TEST(NormalizedFormTest, FormsOfTextAndAliases) {
  auto forms = normalizedForms("Kubernetes", {"k8s", "KUBERNETES!", "!!", "Kube Netes", "k8s"});
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[0], (NormalizedForm{"kubernetes", 1, std::nullopt}));
  EXPECT_EQ(forms[1], (NormalizedForm{"k8s", 1, "k8s"}));
  EXPECT_EQ(forms[2], (NormalizedForm{"kube netes", 2, "Kube Netes"}));
  // A punctuation-only text gives no form of its own, but its aliases still do.
  forms = normalizedForms("...", {"dots"});
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0], (NormalizedForm{"dots", 1, "dots"}));
  // Equality and hashing tell an absent alias from one equal to the text.
  const NormalizedForm own{"x", 1, std::nullopt};
  const NormalizedForm aliased{"x", 1, "x"};
  EXPECT_NE(own, aliased);
  EXPECT_NE(NormalizedFormHash{}(own), NormalizedFormHash{}(aliased));
}

TEST(NormalizedFormTest, TermFormTableSharesAliasesAcrossLetterCase) {
  const std::vector<CustomVocabularyTerm> terms = {
      CustomVocabularyTerm("Acme", std::nullopt, std::vector<std::string>{"akme"}),
      CustomVocabularyTerm("ACME", std::nullopt, std::vector<std::string>{"ack me"}),
      CustomVocabularyTerm("Other")};
  const TermFormTable table = buildTermFormTable(terms);
  ASSERT_EQ(table.size(), 3u);
  const auto& acme = table.at(TermFormKey::of(terms[0]));
  ASSERT_EQ(acme.size(), 3u);
  EXPECT_EQ(acme[0].normalized, "acme");
  EXPECT_EQ(acme[1].matchedAlias, "akme");
  EXPECT_EQ(acme[2].matchedAlias, "ack me");
  // The group comes first, then the term's own aliases (a repeat collapses).
  const auto& upper = table.at(TermFormKey::of(terms[1]));
  ASSERT_EQ(upper.size(), 3u);
  EXPECT_EQ(upper[1].matchedAlias, "akme");
  EXPECT_EQ(upper[2].matchedAlias, "ack me");
  EXPECT_EQ(normalizedForms(terms[1], table, terms), upper);
  // A term outside the table gets what the table would have held.
  const CustomVocabularyTerm stranger("acme", std::nullopt, std::vector<std::string>{"a.c.m.e"});
  const auto computed = normalizedForms(stranger, table, terms);
  // "a.c.m.e" normalizes to the text's form and is dropped.
  ASSERT_EQ(computed.size(), 3u);
  EXPECT_EQ(computed[0], (NormalizedForm{"acme", 1, std::nullopt}));
  EXPECT_EQ(computed[1].matchedAlias, "akme");
  EXPECT_EQ(computed[2].matchedAlias, "ack me");
}

TEST(NormalizedFormTest, StringSimilarity) {
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("", ""), 1.0f);
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("abc", ""), 0.0f);
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("Kitten", "mitten"), 1.0f - 1.0f / 6.0f);
  // Characters, not bytes or scalars: a decomposed é equals the precomposed one.
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("CAFE\u0301", "caf\u00E9"), 1.0f);
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("Zo\u00EB", "zoe"), 1.0f - 1.0f / 3.0f);
  // A carriage return and line feed are one character; plain ASCII one per byte.
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("a\r\nb", "a\nb"), 1.0f - 1.0f / 3.0f);
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("POSTGRES", "postgress"), 1.0f - 1.0f / 9.0f);
}

// What ICU's case mapping, character classes and grapheme breaks give on the texts the
// rescorer meets, where a platform's string library could differ.
TEST(NormalizedFormTest, UnicodeBehaviourOnTheRescorersTexts) {
  const std::vector<std::pair<std::string, std::string>> normalized = {
      {"ZO\u00CB", "zo\u00EB"},             // precomposed capital lower-cased as one letter
      {"CAFE\u0301", "cafe\u0301"},         // lower-cased around the combining mark
      {"\uFF21\uFF22", "\uFF41\uFF42"},     // full-width letters are letters, not folded
      {"\u0130stanbul", "i\u0307stanbul"},  // full lower-casing lengthens the dotted capital I
      {"\u201Cit\u2019s\u201D", "its"},     // curly quotes and apostrophe dropped
      {"\u00ABCaf\u00E9\u00BB, Zo\u00EB\u2019s", "caf\u00E9 zo\u00EBs"},
  };
  for (const auto& [input, expected] : normalized) {
    EXPECT_EQ(normalizedForMatching(input), expected) << input;
  }
  // Characters compare by canonical equivalence after lower-casing; the curly apostrophe is
  // a character of its own.
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("Zoe\u0308", "ZO\u00CB"), 1.0f);
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("it\u2019s", "it's"), 0.75f);
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("Caf\u00E9", "Cafe"), 0.75f);
  EXPECT_EQ(matchingLeadingCapital("Zo\u00EB", "\u00E9mile"), "\u00C9mile");
  EXPECT_EQ(matchingLeadingCapital("\u201CZo\u00EB\u201D", "\u00E9mile"), "\u00E9mile");
}

TEST(NormalizedFormTest, TokenAndCapitalHelpers) {
  EXPECT_TRUE(isWordBoundary("\u2581new"));
  EXPECT_TRUE(isWordBoundary(" new"));
  EXPECT_FALSE(isWordBoundary("new"));
  EXPECT_FALSE(isWordBoundary(""));
  EXPECT_EQ(stripWordBoundaryPrefix("\u2581new"), "new");
  EXPECT_EQ(stripWordBoundaryPrefix(" new"), "new");
  EXPECT_EQ(stripWordBoundaryPrefix("new"), "new");

  EXPECT_EQ(matchingLeadingCapital("Hello", "world"), "World");
  EXPECT_EQ(matchingLeadingCapital("hello", "world"), "world");
  EXPECT_EQ(matchingLeadingCapital("1st", "world"), "world");
  EXPECT_EQ(matchingLeadingCapital("Hello", "iPhone"), "IPhone");
  EXPECT_EQ(matchingLeadingCapital("Hello", "ACME"), "ACME");
  EXPECT_EQ(matchingLeadingCapital("Hello", "9am"), "9am");
  EXPECT_EQ(matchingLeadingCapital("", "world"), "world");
  EXPECT_EQ(matchingLeadingCapital("Hello", ""), "");
  EXPECT_EQ(matchingLeadingCapital("\u00C9cole", "\u00E9t\u00E9"), "\u00C9t\u00E9");
}

}  // namespace
}  // namespace drovan
