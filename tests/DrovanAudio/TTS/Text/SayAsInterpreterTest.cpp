/*
 * Checks how the content of a say-as element is turned into words for each class, and that number
 * words agree with ICU's spell-out rules. A table drives the interpreter through its public entry
 * point with content, class and optional format. Content that a class cannot read is mostly
 * expected back unchanged, blanks included. A second test compares cardinals with a separate ICU
 * formatter and then calls the interpreter from several threads at once.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/rbnf.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TTS/Text/SayAsInterpreter.h"

namespace drovan {
namespace say_as_interpreter_test {
namespace {

struct Case {
  const char* content;
  const char* interpretAs;
  // Empty means no format was given; dates are then read as month, day, year, just as with a
  // format that is not known.
  std::optional<std::string> format;
  const char* expected;
};

// The class name is trimmed and matched in either case, but "cardinals" is no class and leaves "
// 42 " untouched. The digits class differs from the others on unreadable content: "none" gives an
// empty string. In "a b" spelled out, the blank is itself a character between two separators,
// hence three blanks in the result.
TEST(SayAsInterpreterTest, ClassesReadTheirContent) {
  // Some rows guard easily missed edges. "-0.25" must keep its minus although its whole part is
  // zero. The twenty-digit cardinal exceeds 64 bits and stays as digits. 2007 is read as a plain
  // number but 2010 in pairs, and 1905 needs an "oh". A month of 13, a denominator of 0 and a date
  // of two parts without a format are left alone, and clock times drop their seconds.
  const Case cases[] = {
      // dispatch
      {"42", " Cardinal\t", {}, "forty-two"},
      {" 42 ", "cardinals", {}, " 42 "},
      {"42", "number", {}, "forty-two"},
      // cardinal
      {"1,234", "cardinal", {}, "one thousand two hundred thirty-four"},
      {"-12", "cardinal", {}, "minus twelve"},
      {"12-15", "cardinal", {}, "12-15"},
      {"abc", "cardinal", {}, "abc"},
      {"0", "cardinal", {}, "zero"},
      {"105", "cardinal", {}, "one hundred five"},
      {"1000000", "cardinal", {}, "one million"},
      {"99999999999999999999", "cardinal", {}, "99999999999999999999"},
      // cardinal with a decimal point
      {"3.5", "cardinal", {}, "three point five"},
      {"-3.5", "cardinal", {}, "minus three point five"},
      {"-0.25", "cardinal", {}, "minus zero point two five"},
      {"+3.5", "cardinal", {}, "three point five"},
      {"1,234.56", "cardinal", {}, "one thousand two hundred thirty-four point five six"},
      {"1.2.3", "cardinal", {}, "1.2.3"},
      {".5", "cardinal", {}, ".5"},
      {"3.", "cardinal", {}, "3."},
      {"12,34.5", "cardinal", {}, "12,34.5"},
      // ordinal
      {"21", "ordinal", {}, "twenty-first"},
      {"112", "ordinal", {}, "one hundred twelfth"},
      {"111", "ordinal", {}, "one hundred eleventh"},
      {"100", "ordinal", {}, "one hundredth"},
      {"0", "ordinal", {}, "zeroth"},
      {"3", "ordinal", {}, "third"},
      {"20", "ordinal", {}, "twentieth"},
      {"24", "ordinal", {}, "twenty-fourth"},
      {"1,000", "ordinal", {}, "one thousandth"},
      {"-3", "ordinal", {}, "-3"},
      {"3rd", "ordinal", {}, "third"},
      // year
      {"1066", "year", {}, "ten sixty-six"},
      {"2000", "year", {}, "two thousand"},
      {"2007", "year", {}, "two thousand seven"},
      {"2010", "year", {}, "twenty ten"},
      {"1000", "year", {}, "ten hundred"},
      {"1905", "year", {}, "nineteen oh five"},
      {"900", "year", {}, "nine hundred"},
      {"12345", "year", {}, "twelve thousand three hundred forty-five"},
      {" soon ", "year", {}, " soon "},
      // digits, telephone, characters
      {"a1b2", "digits", {}, "one two"},
      {"none", "digits", {}, ""},
      {"+1 (555) 010-9999",
       "telephone",
       {},
       "one five five five zero one zero nine nine nine nine"},
      {"AB", "characters", {}, "A B"},
      {"a b", "spell-out", {}, "a   b"},
      // date
      {"12/25/2024", "date", {}, "December twenty-fifth twenty twenty-four"},
      {"25/12/2024", "date", "dmy", "twenty-fifth December twenty twenty-four"},
      {"2024-12-25", "date", "YMD", "twenty twenty-four December twenty-fifth"},
      {"3/7", "date", "md", "March seventh"},
      {"7.3", "date", "dm", "seventh March"},
      {"1999", "date", "y", "nineteen ninety-nine"},
      {"5", "date", "m", "May"},
      {"5", "date", "d", "fifth"},
      {"12/25/2024", "date", "weird", "December twenty-fifth twenty twenty-four"},
      {"13/25/2024", "date", {}, "13/25/2024"},
      {"12/25", "date", {}, "12/25"},
      {"no date", "date", {}, "no date"},
      // time
      {"9:05", "time", {}, "nine oh five"},
      {"14:30", "time", {}, "fourteen thirty"},
      {"9:00", "time", {}, "nine o'clock"},
      {"9 : 00 : 30", "time", {}, "nine o'clock"},
      {"3'45\"", "time", {}, "three minutes forty-five seconds"},
      {"1'", "time", {}, "one minute"},
      {"1\"", "time", {}, "one second"},
      {"x'", "time", {}, "x'"},
      {"9:", "time", {}, "9:"},
      {"noon", "time", {}, "noon"},
      // fraction
      {"3/4", "fraction", {}, "three quarters"},
      {"1/4", "fraction", {}, "one quarter"},
      {"1/2", "fraction", {}, "one half"},
      {"3/2", "fraction", {}, "three halves"},
      {"2/3", "fraction", {}, "two thirds"},
      {"1/3", "fraction", {}, "one third"},
      {"3/100", "fraction", {}, "three one hundredths"},
      {"1 1/2", "fraction", {}, "one and one half"},
      {"1+1/2", "fraction", {}, "one and one half"},
      {"5/0", "fraction", {}, "5/0"},
      {"x/2", "fraction", {}, "x/2"},
  };
  for (const auto& c : cases) {
    // The class and content are printed on failure, since many rows differ in nothing else.
    EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, c.format), c.expected)
        << c.interpretAs << " \"" << c.content << "\"";
  }
}

TEST(SayAsInterpreterTest, CardinalWordsAreIcuSpellOutFromAnyThread) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RuleBasedNumberFormat reference(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  // The values include teens, negatives, 2^32 and the largest signed 64-bit number, so that
  // narrowing to 32 bits would show.
  const std::vector<long long> values = {
      0,    7,      13, 21,       99,         101,          999,
      1001, 123456, -5, -1000001, 2000000000, 4294967296LL, 9223372036854775807LL};
  for (long long value : values) {
    icu::UnicodeString expected;
    // The cast selects the 64-bit overload; long long need not be the same type as int64_t and
    // could make the call ambiguous.
    reference.format(static_cast<int64_t>(value), expected);
    std::string expectedText;
    expected.toUTF8String(expectedText);
    EXPECT_EQ(SayAsInterpreter::interpret(std::to_string(value), "cardinal"), expectedText);
  }
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements never move while they are written.
  std::vector<std::string> results(8);
  for (std::size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop goes on changing t; each thread writes just
    // its own element.
    threads.emplace_back([&results, t] {
      for (int i = 0; i < 200; ++i) results[t] = SayAsInterpreter::cardinalWords(1234 + i);
    });
  }
  // The results may be read only after the joins, which also make the writes visible here.
  for (auto& thread : threads) thread.join();
  // Each thread's last call is for 1234 + 199 = 1433.
  for (const auto& result : results) EXPECT_EQ(result, "one thousand four hundred thirty-three");
}

}  // namespace
}  // namespace say_as_interpreter_test
}  // namespace drovan
