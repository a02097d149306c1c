/*
 * Pins the behaviour of the Unicode helpers with small literal inputs: strict and lossy UTF-8
 * decoding, grapheme clusters, character properties, normalisation, casing and folding. The inputs
 * are written as escaped bytes, so that composed and decomposed spellings stay distinct in the
 * source. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/Unicode.h"

namespace {

using namespace foundation;

TEST(UnicodeTest, Utf8StrictAndLossy) {
  // Lossy decoding puts one U+FFFD for each longest prefix that could still have begun a valid
  // sequence. E2 82 lacks just its last byte and gives one; in ED A0 80 the A0 may not follow ED,
  // so each of the three bytes gives its own.
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"trunc\xE2\x82", false, "trunc\xEF\xBF\xBD"},                    // cut in the middle
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeUtf8Strict(c.bytes).has_value(), c.valid) << c.lossy;
    EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.lossy);
  }
  EXPECT_EQ(unicodeScalars("a\xC3\xA9"), U"a\u00E9");
  EXPECT_EQ(utf8String(U"\U0001F600x"), "\xF0\x9F\x98\x80x");
}

TEST(UnicodeTest, GraphemeClusters) {
  // e + combining acute, a flag (two regional indicators), a family joined by ZWJ, CR LF.
  std::string text =
      "e\xCC\x81"
      "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
      "\r\nz";
  auto clusters = graphemeClusters(text);
  // The five are the accented e, the flag, the family, CR LF and z; a fatal check, because the
  // lines below index into the result.
  ASSERT_EQ(clusters.size(), 5u);
  EXPECT_EQ(clusters[0], "e\xCC\x81");
  EXPECT_EQ(clusters[3], "\r\n");
  EXPECT_EQ(graphemeCount(text), 5u);
  EXPECT_EQ(graphemeCount(""), 0u);
  EXPECT_EQ(graphemeCount("\xE0\xA4\xA8\xE0\xA4\xBF"), 1u);  // Devanagari ni
}

TEST(UnicodeTest, CategoriesAndProperties) {
  struct Case {
    char32_t c;
    const char* code;
  } cases[] = {{U'A', "Lu"},      {U'a', "Ll"},      {U'5', "Nd"},      {U'-', "Pd"},
               {U'(', "Ps"},      {U'!', "Po"},      {U'+', "Sm"},      {U'$', "Sc"},
               {U'\u20AC', "Sc"}, {U'^', "Sk"},      {U'\u00A9', "So"}, {U' ', "Zs"},
               {U'\u0301', "Mn"}, {U'\u4E2D', "Lo"}, {U'\u00AB', "Pi"}, {U'\u200D', "Cf"},
               {U'\x07', "Cc"}};
  for (const auto& c : cases)
    EXPECT_EQ(generalCategoryCode(generalCategory(c.c)), c.code) << c.code;
  EXPECT_TRUE(isPunctuation(U'\u3002'));
  // The dollar sign has category Sc, so it counts as a symbol and not as punctuation.
  EXPECT_FALSE(isPunctuation(U'$'));
  EXPECT_TRUE(isSymbol(U'$'));
  EXPECT_TRUE(isWhitespace(U'\t'));
  EXPECT_TRUE(isWhitespace(U'\u3000'));
  EXPECT_FALSE(isWhitespace(U'\u200B'));
  for (char32_t c : {U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u2028', U'\u2029'})
    EXPECT_TRUE(isLineBreak(c)) << static_cast<std::uint32_t>(c);
  // U+2027 and U+202A sit directly on either side of the separators U+2028 and U+2029, which
  // catches a range check that is off by one.
  for (char32_t c : {U'\t', U' ', U'\u00A0', U'\u2027', U'\u202A', U'\u001C'})
    EXPECT_FALSE(isLineBreak(c)) << static_cast<std::uint32_t>(c);
}

TEST(UnicodeTest, EquivalenceCasingAndFolding) {
  EXPECT_TRUE(canonicallyEquivalent("\xC3\xA9", "e\xCC\x81"));
  EXPECT_FALSE(canonicallyEquivalent("\xEF\xAC\x81", "fi"));  // ligature: compatibility only
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(nfd("\xC3\xA9"), "e\xCC\x81");
  EXPECT_EQ(nfkc("\xEF\xAC\x81"), "fi");

  // The literal is split because a hex escape takes in all hex digits that follow, so the e would
  // become part of \x9F. Upper-casing can lengthen text: the one sharp s becomes SS.
  EXPECT_EQ(uppercased("Stra\xC3\x9F"
                       "e"),
            "STRASSE");
  // The capital sigma stands alone after a space, so it lowers to the ordinary form CF 83 and not
  // to the word-final one.
  EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89 \xCE\xA3"), "\xC3\xA9t\xC3\xA9 \xCF\x83");
  EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");  // full mapping, not a locale's
  EXPECT_EQ(caseFolded("Stra\xC3\x9F"
                       "E"),
            "strasse");

  // The rows show the order of the three flags: the first folds case, the second drops diacritics,
  // the third folds width.
  struct Case {
    const char* text;
    FoldingOptions options;
    const char* expected;
  } cases[] = {
      {"Caf\xC3\xA9", {true, false, false}, "caf\xC3\xA9"},
      {"Caf\xC3\xA9", {false, true, false}, "Cafe"},
      {"Caf\xC3\xA9", {true, true, true}, "cafe"},
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\x91", {false, false, true}, "AB1"},  // full-width
      {"\xEF\xBD\xB6", {false, false, true}, "\xE3\x82\xAB"},  // half-width katakana ka
      {"\xEF\xAC\x81", {false, true, true}, "\xEF\xAC\x81"},   // ligature is not a width form
      {"\xEF\xAC\x81", {true, false, false}, "fi"},            // but full case folding splits it
  };
  for (const auto& c : cases) EXPECT_EQ(folded(c.text, c.options), c.expected) << c.text;
}

}  // namespace
