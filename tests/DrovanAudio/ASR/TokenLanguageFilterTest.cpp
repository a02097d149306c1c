/*
 * Checks the script tests on UTF-8 strings and the two token replacements built on top-K
 * candidates. The scalar checks come first, then filterTopKByScript, which picks a candidate by
 * script, then the TdtDecoderV3 functions that overwrite a token and its confidence in place.
 * Token ids get their meaning from the small vocabulary local to each test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ASR/TDT/TdtDecoderV3.h"
#include "ASR/TDT/TokenLanguageFilter.h"

namespace drovan {
namespace {

const std::string kMark = "\xE2\x96\x81";
const std::string kMir = "\xD0\xBC\xD0\xB8\xD1\x80";  // Cyrillic "mir"

TEST(TokenLanguageFilterTest, ScriptTests) {
  using F = TokenLanguageFilter;
  EXPECT_FALSE(F::containsNonLatinScalar("caf\xC3\xA9"));
  EXPECT_FALSE(F::containsNonLatinScalar("100 \xE2\x82\xAC"));  // the euro sign is currency
  EXPECT_FALSE(F::containsNonLatinScalar(""));
  EXPECT_TRUE(F::containsNonLatinScalar(kMir));
  // A tab counts as non-Latin, although the space and digits above do not.
  EXPECT_TRUE(F::containsNonLatinScalar("a\tb"));
  // The mark alone makes a string non-Latin here, yet the next test accepts marked words as Latin
  // candidates.
  EXPECT_TRUE(F::containsNonLatinScalar(kMark + "caf\xC3\xA9"));

  EXPECT_FALSE(F::containsNonCyrillicScalar(kMir + ", 5"));
  EXPECT_TRUE(F::containsNonCyrillicScalar("word"));
  // One Latin letter between Cyrillic ones is enough.
  EXPECT_TRUE(
      F::containsNonCyrillicScalar("\xD0\xBC"
                                   "v"
                                   "\xD1\x80"));

  EXPECT_FALSE(F::containsNonGreekScalar("\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82"));  // λόγος
  EXPECT_TRUE(F::containsNonGreekScalar("abc"));
}

// Token 10 has the highest logit but is Cyrillic, so 11 wins over 12 by 4 to 3. The rejected
// candidate still counts in the softmax: 54.6 / (148.4 + 54.6 + 20.1) = 0.2447, where Latin
// candidates alone would give 0.731.
TEST(TokenLanguageFilterTest, TopKPicksBestCandidateOfTheScriptWithFullSoftmax) {
  Vocabulary vocabulary{{10, kMir}, {11, kMark + "world"}, {12, "hello"}, {13, kMark}};
  auto r = filterTopKByScript({10, 11, 12}, {5.0f, 4.0f, 3.0f}, vocabulary, Script::latin);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 11);
  EXPECT_NEAR(r->second, std::exp(4.0) / (std::exp(5.0) + std::exp(4.0) + std::exp(3.0)), 1e-6);
  EXPECT_NEAR(r->second, 0.2447, 1e-4);

  // No result comes back for an empty vocabulary, for an empty candidate list, or when no
  // candidate has the wanted script.
  EXPECT_FALSE(filterTopKByScript({10, 11}, {1, 2}, {}, Script::latin));
  EXPECT_FALSE(filterTopKByScript({}, {}, vocabulary, Script::latin));
  EXPECT_FALSE(filterTopKByScript({10}, {1}, vocabulary, Script::latin));
  // A token that is nothing but the mark qualifies as Latin.
  auto markOnly = filterTopKByScript({10, 13}, {2, 1}, vocabulary, Script::latin);
  ASSERT_TRUE(markOnly);
  EXPECT_EQ(markOnly->first, 13);
}

TEST(TokenLanguageFilterTest, LanguageFilterAndFrenchSubstitution) {
  Vocabulary vocabulary{{10, kMir}, {11, kMark + "world"}, {506, kMark + "le"}, {1502, "la"}};
  std::vector<int> ids{10, 11};
  std::vector<float> logits{5, 4};
  int token = 8192;
  float confidence = 0.5f;
  TdtDecoderV3::applyLanguageFilter(token, confidence, &ids, &logits, Language::english,
                                    &vocabulary, 8192);
  EXPECT_EQ(token, 8192);  // the blank is never filtered
  // A token already in the hinted language's script keeps both its id and its confidence.
  token = 11;
  TdtDecoderV3::applyLanguageFilter(token, confidence, &ids, &logits, Language::english,
                                    &vocabulary, 8192);
  EXPECT_EQ(token, 11);
  EXPECT_EQ(confidence, 0.5f);
  token = 11;  // a Latin token under a Russian hint gives way to the Cyrillic candidate
  TdtDecoderV3::applyLanguageFilter(token, confidence, &ids, &logits, Language::russian,
                                    &vocabulary, 8192);
  EXPECT_EQ(token, 10);

  // French: a token outside the set stays even when a better Latin candidate exists.
  token = 11;
  confidence = 0.5f;
  TdtDecoderV3::applyFrenchSubstitution(token, confidence, {12, 11}, {9, 1}, vocabulary, 8192);
  EXPECT_EQ(token, 11);
  // A token of the set takes the best candidate outside the set.
  token = 506;
  TdtDecoderV3::applyFrenchSubstitution(token, confidence, {1502, 11, 10}, {9, 3, 1}, vocabulary,
                                        8192);
  EXPECT_EQ(token, 11);
  // The expected softmax has the top logit, 9, subtracted throughout: e^-6 / (1 + e^-6 + e^-8),
  // about 0.00247. The skipped 1502 supplies the 1 in the denominator, so the new confidence is
  // low.
  EXPECT_NEAR(confidence, std::exp(3.0 - 9) / (1 + std::exp(3.0 - 9) + std::exp(1.0 - 9)), 1e-6);
}

}  // namespace
}  // namespace drovan
