/*
 * Checks the text helpers that fit a vocabulary term into a transcript: carrying punctuation and
 * possessive endings over from the replaced words, comparing phrases, and joining or splitting
 * words. The helpers are called directly on literal strings, so no tokenizer, model or audio is
 * involved. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "ASR/CustomVocabulary/RescoringTextOperations.h"

namespace drovan {
namespace {

using Words = std::vector<std::string>;

TEST(RescoringTextOperationsTest, PreserveSurroundingPunctuation) {
  struct Case {
    std::string replacement;
    Words original;
    std::string expected;
  };
  // Opening marks come from the first non-empty original word and closing marks from the last. A
  // mark the replacement already carries is not doubled: "A." over "x.)" gives "A.)". A last word
  // of bare punctuation, as in "it" "?", adds nothing.
  const std::vector<Case> cases = {
      {"Hallo Welt", {"(Hello", "world)."}, "(Hallo Welt)."},
      {"Welt)", {"(Hello", "world)."}, "(Welt)."},
      {"(Welt", {"(Hello", "world"}, "(Welt"},
      {"ACME", {"\u201Cacme,\u201D"}, "\u201CACME,\u201D"},
      {"ACME", {"\u00BFacme?"}, "\u00BFACME?"},
      {"ACME", {"acme\u2026"}, "ACME\u2026"},
      {"ACME", {"it", "?"}, "ACME"},
      {"ACME", {"(", "it"}, "ACME"},
      {"ACME", {"", ""}, "ACME"},
      {"ACME", {}, "ACME"},
      {"", {"(x)"}, ""},
      {"ACME", {"", "acme.", ""}, "ACME."},
      {"ACME", {"acme's."}, "ACME."},
      {"A.", {"x.)"}, "A.)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preserveSurroundingPunctuation(c.replacement, c.original), c.expected)
        << c.replacement;
  }
}

TEST(RescoringTextOperationsTest, PossessiveAdjustedReplacement) {
  // Rows hold replacement, original and expected text. The ending is copied as spelled, but only
  // if the rest of the original matches the replacement; "acme corp's" still matches "AcmeCorp".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"ACME", "Acme's", "ACME's"},
      {"ACME", "Acme\u2019s", "ACME\u2019s"},
      {"ACME", "\"Acme's,\"", "ACME's"},
      {"ACME", "ACME'S", "ACME'S"},
      {"AcmeCorp", "acme corp's", "AcmeCorp's"},
      {"Kubernetes", "Kubernetes cluster's", "Kubernetes"},
      {"Apples", "apple's", "Apples"},
      {"Users", "users'", "Users'"},
      {"User", "users'", "User"},
      {"X", "'s", "X"},
      {"ACME's", "acme's", "ACME's"},
      {"ACME", "acme", "ACME"},
      {"ACME", "acmes", "ACME"},
  };
  for (const auto& [replacement, original, expected] : cases) {
    EXPECT_EQ(rescoring::possessiveAdjustedReplacement(replacement, original), expected)
        << original;
  }
}

TEST(RescoringTextOperationsTest, PhraseHelpers) {
  EXPECT_TRUE(rescoring::phrasesMatchIgnoringPossessive("acme's", "acme"));
  EXPECT_TRUE(rescoring::phrasesMatchIgnoringPossessive("teams'", "teams"));
  EXPECT_TRUE(rescoring::phrasesMatchIgnoringPossessive("acme", "acme"));
  // Only the first phrase may lose its possessive, so the argument order matters.
  EXPECT_FALSE(rescoring::phrasesMatchIgnoringPossessive("acme", "acme's"));
  EXPECT_FALSE(rescoring::phrasesMatchIgnoringPossessive("teams'", "team"));

  const Words words = {"alpha", "", "gamma", "delta"};
  // Indices are followed in the order given, and the empty word at 1 adds no extra space.
  const std::vector<std::int64_t> indices = {3, 1, 0};
  EXPECT_EQ(rescoring::joinedWords(words, indices), "delta alpha");
  EXPECT_EQ(rescoring::joinedWords(words, {}), "");
  const std::vector<VocabularyRescorer::WordTiming> timings = {{"a", 0, 1, {}, {}},
                                                               {"b", 1, 2, {}, {}}};
  const std::vector<std::int64_t> reversed = {1, 0};
  EXPECT_EQ(rescoring::wordTexts(reversed, timings), (Words{"b", "a"}));

  const std::vector<NormalizedForm> forms = {{"kubernetes", 1, std::nullopt}, {"k8s", 1, "k8s"}};
  EXPECT_TRUE(rescoring::anyFormSimilar(forms, "kubernetis", "zzz"));
  EXPECT_TRUE(rescoring::anyFormSimilar(forms, "zzz", "K8S"));
  // One differing character is too much for so short a form as "k8s".
  EXPECT_FALSE(rescoring::anyFormSimilar(forms, "kubernets x", "k9s"));
  EXPECT_FALSE(rescoring::anyFormSimilar({}, "a", "a"));

  // The flag drops empty pieces; without it "a--b" keeps the one between its hyphens.
  EXPECT_EQ(rescoring::splitAtSpacesAndHyphens("co-op  team-", true), (Words{"co", "op", "team"}));
  EXPECT_EQ(rescoring::splitAtSpacesAndHyphens("a--b", false), (Words{"a", "", "b"}));
  EXPECT_EQ(rescoring::apostropheFolded("it\u2019s \u2019"), "it's '");
  EXPECT_EQ(rescoring::lettersAndDigits("R2-D2's \u00E9!"), "R2D2s\u00E9");
}

}  // namespace
}  // namespace drovan
