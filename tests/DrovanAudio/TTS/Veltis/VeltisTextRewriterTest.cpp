/*
 * Checks the rewriter that turns written numbers, money, digit groups and symbols into speakable
 * words. The first test calls its shared helpers directly; the others send whole strings through
 * rewrite, where neighbouring words can change how a word is read. Many rows come in near pairs,
 * one that a rule rewrites and one that it must leave alone, so changing a limit in a rule should
 * show up as a failed row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TTS/Veltis/VeltisTextRewriter.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace veltis_text_rewriter_test {
namespace {

namespace R = VeltisTextRewriter;

// Input and expected output are UTF-8 literals; the conversion to code points happens in
// rewritten.
struct Case {
  const char* input;
  const char* expected;
};

// The rewriter works on Unicode scalars, so the UTF-8 literal is decoded first.
std::string rewritten(const char* text) { return R::rewrite(foundation::unicodeScalars(text)); }

// Turns code points back into UTF-8 so that failure messages are readable.
std::string utf8(const std::u32string& scalars) { return foundation::utf8String(scalars); }

void expectRewritten(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.input), c.expected) << "input: " << c.input;
}

// Tests the building blocks apart from the word rules, so a fault in one of them is not mistaken
// for a fault in a rule.
TEST(VeltisTextRewriterTest, SharedOperations) {
  auto split = R::splitTrailingPunctuation(U"ok!?…");
  EXPECT_EQ(split.core, U"ok");
  EXPECT_EQ(split.trailing, U"!?…");
  // A word made only of punctuation leaves an empty core, which callers have to expect.
  split = R::splitTrailingPunctuation(U"...");
  EXPECT_EQ(split.core, U"");
  EXPECT_EQ(split.trailing, U"...");
  // A quote mark does not count as trailing punctuation and so shields everything before it; the
  // inner full stop stays in the core.
  split = R::splitTrailingPunctuation(U"a.b\"");
  EXPECT_EQ(split.core, U"a.b\"");
  EXPECT_EQ(split.trailing, U"");

  // The hyphen separates words and is not spoken.
  EXPECT_EQ(R::spellDigits(U"A1-B"), U"A one B");
  EXPECT_EQ(R::spellDigits(U"0-9"), U"zero nine");

  auto amount = R::parseCurrency(U"$5");
  // ASSERT is needed here because the optional is dereferenced on the next lines.
  ASSERT_TRUE(amount);
  EXPECT_EQ(amount->currency, R::Currency::dollar);
  EXPECT_EQ(amount->amount, U"5");
  amount = R::parseCurrency(U"5€");
  ASSERT_TRUE(amount);
  EXPECT_EQ(amount->currency, R::Currency::euro);
  EXPECT_EQ(amount->amount, U"5");
  // A bare sign still parses, with an empty amount, so success does not promise that there are
  // digits.
  amount = R::parseCurrency(U"¥");
  ASSERT_TRUE(amount);
  EXPECT_EQ(amount->currency, R::Currency::yen);
  EXPECT_EQ(amount->amount, U"");
  EXPECT_FALSE(R::parseCurrency(U"5"));
  EXPECT_FALSE(R::parseCurrency(U""));
  EXPECT_EQ(R::plural(R::Currency::yen), U"yen");
  EXPECT_EQ(R::singular(R::Currency::cent), U"cent");

  struct NumberCase {
    std::u32string input;
    std::optional<std::u32string> text;
    std::u32string suffix;
  };
  // Commas are dropped without checking the grouping: 1,2,3,4 becomes 1234 and reads 1 thousand
  // 234. 1900 stays in digits as a year would, while 2100 is split. The largest value accepted is
  // 999,999,999,999; one more gives nullopt, as does a digit string too long for 64 bits.
  const NumberCase numbers[] = {
      {U"0", U"0", U""},
      {U"5,", U"5", U","},
      {U"1,,", U"1", U",,"},
      {U"1.", U"1", U"."},
      {U"3.14!", U"3 point 14", U"!"},
      {U"-3.5", U"minus 3 point 5", U""},
      {U"-05", U"minus 5", U""},  // the leading-zero test comes before the sign
      {U"1,2,3,4", U"1 thousand 234", U""},
      {U"2100", U"2 thousand 100", U""},
      {U"1900", U"1900", U""},
      {U"999,999,999,999", U"999 billion 999 million 999 thousand 999", U""},
      {U"", std::nullopt, U""},
      {U"05", std::nullopt, U""},
      {U"-", std::nullopt, U""},
      {U",", std::nullopt, U""},
      {U".5", std::nullopt, U""},
      {U"5%", std::nullopt, U""},
      {U"1.x", std::nullopt, U""},
      {U"1,000,000,000,000", std::nullopt, U""},
      {U"99999999999999999999999", std::nullopt, U""},
  };
  for (const auto& c : numbers) {
    auto result = R::numberWords(c.input);
    // Once both sides agree on having a value, the check on result also covers dereferencing
    // c.text below.
    ASSERT_EQ(result.has_value(), c.text.has_value()) << utf8(c.input);
    if (!result) continue;
    EXPECT_EQ(result->text, *c.text) << utf8(c.input);
    EXPECT_EQ(result->suffix, c.suffix) << utf8(c.input);
  }
}

// A range is read with "to" only when it rises: 20-10 stays as written. A two-digit end borrows
// the century of the start, so 1990-95 means 1990 to 1995, while 1999-00 would fall back to 1900
// and is left alone. Leading zeros also keep a pair from being a range.
TEST(VeltisTextRewriterTest, NumbersAndRanges) {
  expectRewritten({
      {"", ""},
      {"0", "0"},
      {"05", "zero five"},
      {"007.", "zero zero seven."},
      {"2024 and 1999", "2024 and 1999"},
      {"12,500", "12 thousand 500"},
      {"2,500 1,000,000 3,000,007", "2 thousand 500 1 million 3 million 7"},
      {"1,000,000,000,000", "1,000,000,000,000"},
      {"5, then", "5, then"},
      {"5%", "5%"},
      {"-3.5", "minus 3 point 5"},
      {"1,500-page book", "1 thousand 500-page book"},
      {"5-star", "5-star"},
      {"10-20", "10 to 20"},
      {"99-100", "99 to 100"},
      {"20-10", "20-10"},
      {"5-10", "5-10"},
      {"010-020", "010-020"},
      {"1990-95", "1990 to 95"},
      {"1990-1995.", "1990 to 1995."},
      {"2010-2020", "2010 to 2020"},
      {"1999-00", "1999-00"},
      {"1995-1990", "1995-1990"},
  });
}

// Two decimals after a plain amount become a main unit and cents, and a zero main unit is left
// out, so $0.05 is 5 cents. One decimal, a minus sign or uneven comma grouping falls back to
// "point". The scale word must be lowercase and follow directly: the comma in "$5, million" keeps
// it apart.
TEST(VeltisTextRewriterTest, CurrencyAmounts) {
  expectRewritten({
      {"$1", "1 dollar"},
      {"¢1", "1 cent"},
      {"5€", "5 euros"},
      {"£3,000", "3 thousand pounds"},
      {"£2,000", "2000 pounds"},
      {"$1.50", "1 dollar and 50 cents"},
      {"$0.05", "5 cents"},
      {"$0.01", "1 cent"},
      {"$1.01", "1 dollar and 1 cent"},
      {"$5.00!", "5 dollars!"},
      {"¥1.50", "1 yen and 50 cents"},
      {"$1,234.56", "1 thousand 234 dollars and 56 cents"},
      {"$1,23.45", "123 point 45 dollars"},
      {"$1.5", "1 point 5 dollars"},
      {"¢1.50", "1 point 50 cents"},
      {"$.50", "$.50"},
      {"$5M", "5 million dollars"},
      {"€2.5bn", "2 point 5 billion euros"},
      {"£3k.", "3 thousand pounds."},
      {"$7BN", "7 billion dollars"},
      {"$5T", "$5T"},
      {"$k", "$k"},
      {"-$5", "minus 5 dollars"},
      {"-€1.50", "minus 1 point 50 euros"},
      {"$5 million.", "5 million dollars."},
      {"$2.5 trillion", "2 point 5 trillion dollars"},
      {"$1 billion", "1 billion dollars"},
      {"$5 Million", "5 dollars Million"},
      {"$5, million", "5 dollars, million"},
  });
}

// Three groups, a leading plus or a leading zero make a run be read digit by digit, while "12 34"
// stays. A run of years alone is kept, but one group such as 0800 causes the years beside it to be
// spelled too. Punctuation after a group ends the run.
TEST(VeltisTextRewriterTest, DigitGroupSequencesCardsAndRanks) {
  expectRewritten({
      {"555 123 4567", "five five five, one two three, four five six seven"},
      {"+44 20", "plus four four, two zero"},
      {"+1 800 555 0199.", "plus one, eight zero zero, five five five, zero one nine nine."},
      {"10 20 30", "one zero, two zero, three zero"},
      {"1999 2000 2001", "1999 2000 2001"},
      {"1999 2000 2001 2002 +44 20", "1999 2000 2001 2002 plus four four, two zero"},
      {"in 1999 2000 0800 123",
       "in one nine nine nine, two zero zero zero, zero eight zero zero, one two three"},
      {"12 34", "12 34"},
      {"0800 123", "zero eight zero zero, one two three"},
      {"call 555 123 4567. Then 12",
       "call five five five, one two three, four five six seven. Then 12"},
      {"1 2, 3", "1 2, 3"},
      {"AB1 2CD 3", "A B one, two C D, three"},
      {"123456789 1 2", "123 million 456 thousand 789 1 2"},
      {"Card ending in -1234.", "Card ending in one two three four."},
      {"It Ends in -42-AB", "It Ends in four two A B"},
      {"ending in 1234", "ending in 1 thousand 234"},
      {"ending at -1234", "ending at minus 1 thousand 234"},
      {"Lt Col.", "Lieutenant Colonel."},
      {"Lt Smith", "Lieutenant Smith"},
      {"Lt. Col", "Lieutenant Col"},
  });
}

// Guards both the result and the cost of long year lists, which look like digit groups until the
// whole run has been seen.
TEST(VeltisTextRewriterTest, LongListsOfYearsStayAsWritten) {
  std::string years;
  // The remainder keeps the values between 1900 and 2099, so the whole list counts as years.
  for (int i = 0; i < 5000; ++i) years += (i ? " " : "") + std::to_string(1900 + i % 200);
  EXPECT_EQ(rewritten(years.c_str()), years);

  // The run is read once, not again from each year inside it: the words the digit-group rule
  // reads grow with the list, four times the years four times the words.
  std::uint64_t read[2] = {0, 0};
  const int counts[2] = {1000, 4000};
  for (int i = 0; i < 2; ++i) {
    std::string list;
    for (int k = 0; k < counts[i]; ++k) list += (k ? " " : "") + std::to_string(1900 + k % 200);
    // The counter is never reset here, so the work of one call is the difference between two
    // readings.
    const std::uint64_t before = R::digitGroupWordsReadForTesting();
    EXPECT_EQ(rewritten(list.c_str()), list);
    read[i] = R::digitGroupWordsReadForTesting() - before;
  }
  // The lower bound proves that the rule really read the list; with a counter stuck at zero the
  // upper limits would pass for nothing.
  EXPECT_GE(read[0], 1000u);
  EXPECT_LE(read[1], 2u * 4000u);
  // Four times the words should cost about four times the reads, with a little slack up to 4.5.
  // Rereading the run from each year would give about sixteen times.
  EXPECT_LE(static_cast<double>(read[1]), 4.5 * static_cast<double>(read[0]));
}

// Covers words with a joining symbol inside. A slash between ordinary words becomes a space, but
// unit expressions such as km/h are kept. The parts around a plus are rewritten in turn, so
// x+3,000 ends in 3 thousand.
TEST(VeltisTextRewriterTest, FallbackRule) {
  expectRewritten({
      {"and/or", "and or"},
      {"and/or.", "and or."},
      {"he/she/they", "he she they"},
      {"km/h lbs/week miles/hr", "km/h lbs/week miles/hr"},
      {"A+", "A plus"},
      {"+5", "plus 5"},
      {"+", "plus"},
      {"C++", "C plus plus"},
      {"x+3,000", "x plus 3 thousand"},
      {"me@home", "me at home"},
      {"plain", "plain"},
  });
}

}  // namespace
}  // namespace veltis_text_rewriter_test
}  // namespace drovan
