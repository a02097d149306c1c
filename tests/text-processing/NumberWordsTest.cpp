/*
 * Checks the number core under both directions: integers turned into English words, and English
 * words turned back into integers. The first tests cover the two readings, with and without "and",
 * and the point where scale words run out and digits are spelled instead. The digit helpers
 * follow, and then the spoken parsers, which answer with nothing when the words form no number or
 * the value would not fit. Many cases sit on a limit of a 64-bit or 128-bit integer, so a change
 * to a type or a bound shows up here first.
 */
#include <gtest/gtest.h>

#include <limits>

#include "itn/en/cardinal.h"
#include "tn/en/mod.h"

using namespace textproc;

TEST(NumberWordsTest, PlainReading) {
  EXPECT_EQ(tn::en::number_to_words(0), "zero");
  EXPECT_EQ(tn::en::number_to_words(-1), "minus one");
  EXPECT_EQ(tn::en::number_to_words(21), "twenty one");
  EXPECT_EQ(tn::en::number_to_words(1000000), "one million");
  EXPECT_EQ(tn::en::number_to_words(1000001), "one million one");
  EXPECT_EQ(tn::en::number_to_words(1234567),
            "one million two hundred thirty four thousand five hundred sixty seven");
  // The magnitude of this value is one more than the largest int64_t, so it cannot be negated
  // within that type; the reading must take it in a wider or unsigned one.
  EXPECT_EQ(
      tn::en::number_to_words(std::numeric_limits<int64_t>::min()),
      "minus nine quintillion two hundred twenty three quadrillion three hundred seventy two "
      "trillion thirty six billion eight hundred fifty four million seven hundred seventy five "
      "thousand eight hundred eight");
}

TEST(NumberWordsTest, ReadingWithAnd) {
  EXPECT_EQ(tn::en::number_to_words_and(0), "zero");
  EXPECT_EQ(tn::en::number_to_words_and(110), "one hundred and ten");
  // "And" joins only the tens and units to a hundred in the last group. 1100 has nothing after its
  // hundred, and in 1234567 the inner group 234 is read without it.
  EXPECT_EQ(tn::en::number_to_words_and(1100), "one thousand one hundred");
  EXPECT_EQ(tn::en::number_to_words_and(1000100), "one million one hundred");
  EXPECT_EQ(tn::en::number_to_words_and(1234567),
            "one million two hundred thirty four thousand five hundred and sixty seven");
  u128 big = tn::en::kLargestWordedValue;
  // rfind with position 0 tests for a prefix, so only the start of the long reading is compared.
  EXPECT_EQ(tn::en::number_to_words_and(big).rfind("nine hundred ninety nine quintillion", 0), 0u);
}

TEST(NumberWordsTest, ValuesWithoutScaleWordStayBoundedAndDigitByDigit) {
  // One step past the limit is 10 to the power 21, a one followed by 21 zeros, and all 22 digits
  // are spelled.
  u128 sextillion = tn::en::kLargestWordedValue + 1;
  EXPECT_EQ(tn::en::number_to_words_and(sextillion),
            "one zero zero zero zero zero zero zero zero zero zero "
            "zero zero zero zero zero zero zero zero zero zero zero");
  // The largest 128-bit value starts with the digits 3 and 4; "three four " is 11 characters long.
  u128 max = ~static_cast<u128>(0);
  EXPECT_EQ(tn::en::number_to_words_and(max).substr(0, 11), "three four ");
}

TEST(NumberWordsTest, DigitHelpers) {
  EXPECT_EQ(tn::en::spell_digits(""), "");
  EXPECT_EQ(tn::en::spell_digits("007"), "zero zero seven");
  // Characters that are not digits are skipped without leaving a gap.
  EXPECT_EQ(tn::en::spell_digits("4-1 5"), "four one five");
  // Only ASCII digits count; digits of other scripts are dropped.
  EXPECT_EQ(tn::en::spell_digits("\xD9\xA1\xEF\xBC\x91"), "");  // Arabic-Indic and full-width one
  EXPECT_EQ(tn::en::strip_commas(",,1,2,"), "12");
  EXPECT_EQ(itn::en::digits_only("route 6-6"), "66");
  EXPECT_EQ(itn::en::digits_only("abc"), "");
}

TEST(NumberWordsTest, SpokenNumbers) {
  using itn::en::cardinal::words_to_number;
  struct Row {
    const char* words;
    std::optional<i128> value;
  };
  // 10 to the power 21 does not fit a 64-bit literal, so it is built by multiplying in 128 bits.
  const i128 e21 = static_cast<i128>(1000000000000000000LL) * 1000;
  // Neighbouring words combine by kind: "five five" is a run of digits and gives 55, but before
  // "hundred" the two are added, so (5 + 5) x 100 is 1000, and "twenty twenty" is 40. "Oh" counts
  // as zero only beside another digit.
  const std::vector<Row> rows = {
      {"one two three", 123},
      {"oh one", 1},
      {"o", std::nullopt},
      {"oh", std::nullopt},
      {"zero", 0},
      {"a hundred", 100},
      {"hundred", 100},
      {"one hundred and five", 105},
      {"a thousand", 1000},
      {"fifteen hundred", 1500},
      {"nineteen hundred oh five", 1905},
      {"twenty hundred", 2000},
      {"twenty one hundred", 2100},
      {"one hundred twenty three thousand four hundred fifty six", 123456},
      {"two million three", 2000003},
      {"five lakh", 500000},
      {"three crore", 30000000},
      {"one sextillion", e21},
      {"twenty-one", std::nullopt},
      {"Twenty Three", 23},
      {"twenty twenty", 40},
      {"five five hundred", 1000},
      {"five five", 55},
  };
  for (const auto& r : rows) EXPECT_EQ(words_to_number(r.words), r.value) << r.words;
}

TEST(NumberWordsTest, SpokenNumbersNeverOverflow) {
  using itn::en::cardinal::words_to_number;
  std::string many = "nine";
  // Each "hundred" multiplies by 100, so thirty of them give 9 x 10^60, far above the 128-bit
  // limit of about 1.7 x 10^38. The multiplication must be checked at each step, not at the end.
  for (int i = 0; i < 30; ++i) many += " hundred";
  EXPECT_EQ(words_to_number(many), std::nullopt);
  std::string scaled = "nine";
  for (int i = 0; i < 9; ++i) scaled += " hundred";
  EXPECT_EQ(words_to_number(scaled + " sextillion"), std::nullopt);  // 9e18 x 1e21
  std::string digits;
  // Digit runs take another path, so 45 nines check that path's bound as well.
  for (int i = 0; i < 45; ++i) digits += "nine ";
  EXPECT_EQ(words_to_number(digits), std::nullopt);
}

TEST(NumberWordsTest, AviationReading) {
  using itn::en::cardinal::words_to_number_aviation;
  // Groups are placed side by side instead of being added: 1 and 25 give 125, and 25 and 30 give
  // 2530. A plain "two thousand" keeps its ordinary value.
  EXPECT_EQ(words_to_number_aviation("one twenty five"), 125);
  EXPECT_EQ(words_to_number_aviation("seven forty seven"), 747);
  EXPECT_EQ(words_to_number_aviation("twenty five thirty"), 2530);
  EXPECT_EQ(words_to_number_aviation("twelve thirty four"), 1234);
  EXPECT_EQ(words_to_number_aviation("twenty five"), 25);
  EXPECT_EQ(words_to_number_aviation("twenty oh five"), std::nullopt);
  EXPECT_EQ(words_to_number_aviation("two thousand"), 2000);
}

TEST(NumberWordsTest, SignedCardinalParser) {
  using itn::en::cardinal::parse;
  EXPECT_EQ(parse("Zero"), "Zero");
  EXPECT_EQ(parse("Twelve"), "Twelve");
  EXPECT_EQ(parse("twelve"), "12");
  EXPECT_EQ(parse("negative forty two"), "-42");
  // The sign is kept even on zero. Exactly one sign word is taken, and it needs a number behind
  // it.
  EXPECT_EQ(parse("minus zero"), "-0");
  EXPECT_EQ(parse("one million"), "1000000");
  EXPECT_EQ(parse("minus"), std::nullopt);
  EXPECT_EQ(parse("minus minus five"), std::nullopt);
}
