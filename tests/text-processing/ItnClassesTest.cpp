// Spoken-to-written class parsers, one table per class.
#include <gtest/gtest.h>

#include "ParserCase.h"
#include "itn/en/date.h"
#include "itn/en/decimal.h"
#include "itn/en/electronic.h"
#include "itn/en/fraction.h"
#include "itn/en/measure.h"
#include "itn/en/money.h"
#include "itn/en/ordinal.h"
#include "itn/en/punctuation.h"
#include "itn/en/telephone.h"
#include "itn/en/time.h"
#include "itn/en/whitelist.h"
#include "itn/en/word.h"

namespace textproc::itn::en {

// The suffix depends on more than the last digit: 112 takes th although it ends in 2, while 22
// takes nd. A tens word may be followed only by a unit ordinal, so "twenty eleventh" and "twenty
// twentieth" have no written form, and neither has the bare cardinal "twenty". Capitals make no
// difference, but a hyphen does.
TEST(ItnClassesTest, Ordinal) {
  expectCases(ordinal::parse, {{"eleventh", "11th"},
                               {"twelfth", "12th"},
                               {"thirteenth", "13th"},
                               {"twenty second", "22nd"},
                               {"one hundred twelfth", "112th"},
                               {"zeroth", "0th"},
                               {"second", "2nd"},
                               {"two hundred and first", "201st"},
                               {"a hundredth", kNone},
                               {"Twenty First", "21st"},
                               {"twenty-first", kNone},
                               {"twenty", kNone},
                               {"five hundredth", "500th"},
                               {"one millionth", "1000000th"},
                               {"one thousand first", "1001st"},
                               {"twenty eleventh", kNone},
                               {"twenty twentieth", kNone}});
}

// Ten quintillion is 10^19, and a hundred times that is 10^21, the same size as one sextillion. An
// unsigned 64-bit integer ends near 1.8 * 10^19, so writing either number would give wrapped
// digits.
TEST(ItnClassesTest, OrdinalBeyondSixtyFourBitsIsLeftAsSpoken) {
  expectCases(ordinal::parse,
              {{"ten quintillion hundredth", kNone}, {"one sextillion first", kNone}});
}

// Words after the point are written one after another, not added up: "twenty five" gives 20 then
// 5, hence 1.205. "oh" counts as a zero digit. A missing whole part stays missing, even after a
// minus (-.5). Scale words are kept as spoken, with their capitals, and need a number in front, so
// "million" alone is left as it is.
TEST(ItnClassesTest, Decimal) {
  expectCases(decimal::parse, {{"one point five", "1.5"},
                               {"point five", ".5"},
                               {"one point", kNone},
                               {"one point twenty five", "1.205"},
                               {"minus two point oh five", "-2.05"},
                               {"minus point five", "-.5"},
                               {"zero point oh five", "0.05"},
                               {"million", kNone},
                               {"five thousand", "5 thousand"},
                               {"one point five billion", "1.5 billion"},
                               {"Two Million", "2 Million"},
                               {"ten quintillion thousand", kNone}});
}

// Singular and plural must agree with the amount: "one dollars" and "two cent" are refused. Spoken
// cents fill two places, so five becomes .05 and twenty .20, while a decimal amount keeps its
// digits unpadded ($1.5). "five twenty five" is read as 5 then 25, giving 525. A scale word stays
// a word after the number. Won and yen take their symbol in such amounts, whereas yuan keeps its
// name behind the number.
TEST(ItnClassesTest, Money) {
  expectCases(money::parse, {{"one dollars", kNone},
                             {"one dollar", "$1"},
                             {"one cent", "$0.01"},
                             {"two cent", kNone},
                             {"one point five million dollars", "$1.5 million"},
                             {"one point twenty million dollars", kNone},
                             {"twenty dollars and five cents", "$20.05"},
                             {"twenty dollars and five", "$20.05"},
                             {"five twenty five dollars", "$525"},
                             {"fifteen hundred dollars", "$1500"},
                             {"three million won", "\u20A93 million"},
                             {"two billion yen", "\u00A52 billion"},
                             {"one point five million yuan", "1.5 million yuan"},
                             {"three won", kNone},
                             {"five dollars and twenty cents", "$5.20"},
                             {"one dollar and five cents", "$1.05"},
                             {"five dollars twenty", "$5.20"},
                             {"five dollars five", "$5.05"},
                             {"one point five dollars", "$1.5"},
                             {"point five dollars", "$.5"},
                             {"twenty five dollars", "$25"},
                             {"five cents", "$0.05"},
                             {"fifty cents", "$0.50"},
                             {"Five Million Dollars", "$5 Million"}});
}

// The largest signed 64-bit value is about 9.22 * 10^18, so nine quintillion can still be written
// out in full but ten quintillion cannot. Cents have only two places: one hundred of them would
// turn five dollars into $5.100, so such amounts are left as spoken.
TEST(ItnClassesTest, MoneyNeverWritesWrappedOrOverlongAmounts) {
  expectCases(money::parse, {{"ten quintillion dollars", kNone},
                             {"five dollars and one hundred cents", kNone},
                             {"five dollars one hundred cents", kNone},
                             {"one hundred cents", kNone},
                             {"nine quintillion dollars", "$9000000000000000000"}});
}

TEST(ItnClassesTest, Measure) {
  expectCases(measure::parse, {{"kilograms", kNone},
                               {"five kilo watt hours", "5 kWh"},
                               {"five watt hours", "5 Wh"},
                               {"minus three miles per hour", "-3 mph"},
                               {"sixty miles per hour", "60 mph"},
                               {"one point five kilometers", "1.5 km"},
                               {"two million watts", "2000000 W"},
                               {"two point five million watts", "2.5 million W"},
                               {"five seconds", kNone},
                               {"ten meters per second", "10 m/s"},
                               {"five square feet", "5 sq ft"},
                               {"five square inches", kNone},
                               {"ten kilometers per hour", "10 km/h"},
                               {"five kilograms per liter", "5 kg/l"},
                               {"five per square meter", "5 /m\u00B2"},
                               {"five kilograms", "5 kg"},
                               {"five percent", "5 %"},
                               {"three square meters", "3 m\u00B2"},
                               {"two cubic meters", "2 m\u00B3"},
                               {"minus five degrees celsius", "-5 \u00B0C"}});
}

// Grouping depends on how many digits were spoken: seven split 3-4, ten after a country code split
// 3-3-4, and nine after "ssn" split 3-2-4. "double one" counts as two digits, so 555 1 1 2 3
// becomes 555-1123. A spoken dot replaces the hyphens, as in 192.168.0.1. Two digits alone are too
// few, and "eight hundred" is not a digit sequence. Spelled letters are joined only when a number
// follows, which is why "the u s b port" stays.
TEST(ItnClassesTest, Telephone) {
  expectCases(
      telephone::parse,
      {{"nine one one", "911"},
       {"one two", kNone},
       {"plus one two", kNone},
       {"eight hundred five five five one two one two", kNone},
       {"five five five double one two three", "555-1123"},
       {"one two three, four", kNone},
       {"one two three dot four", "123.4"},
       {"one nine two dot one six eight dot zero dot one", "192.168.0.1"},
       {"five five five one two three four", "555-1234"},
       {"plus forty four two zero seven one two three four five six seven", "+44 207-123-4567"},
       {"ssn one two three four five six seven eight nine", "ssn is 123-45-6789"},
       {"SSN is one two three four five six seven eight nine", "SSN is 123-45-6789"},
       {"u s b three", "USB 3"},
       {"the u s b port", kNone},
       {"a b c one two three", "abc 123"},
       {"four k", "4k"},
       {"ten x", "10x"}});
}

// Words before "ssn" are kept, and an "is" already spoken is not added a second time. The 3-2-4
// pattern has room for nine digits, so with a tenth the whole phrase stays as spoken instead of
// losing one.
TEST(ItnClassesTest, SocialSecurityNumbersKeepWordsApartAndLoseNoDigits) {
  expectCases(telephone::parse,
              {{"my ssn is one two three four five six seven eight nine", "my ssn is 123-45-6789"},
               {"ssn one two three four five six seven eight nine nine", kNone}});
}

// "dot" and "at" become symbols only inside something that looks like an address, so "see you at
// noon" is untouched. Pieces before a dot are run together: "e mail" gives email, and "my host"
// after the protocol gives myhost. Words after the address stay separate, as in "is great". A
// trailing "dot" with nothing behind it is refused.
TEST(ItnClassesTest, Electronic) {
  expectCases(electronic::parse,
              {{"host dot test is great", "host.test is great"},
               {"host dot in", "host. in"},
               {"a dot b", "a.b"},
               {"one two dot three", "12.3"},
               {"see you at noon", kNone},
               {"e mail dot test", "email.test"},
               {"x dot y at host dot test", "x.y@host.test"},
               {"host dot", kNone},
               {"w w w dot", kNone},
               {"https colon slash slash my host dot test", "https://myhost.test"},
               {"w w w dot host dot test", "www.host.test"},
               {"mail dot user at host dot test", "mail.user@host.test"}});
}

// The symbol's name must be the whole input: "a question mark" is ordinary speech and stays. For
// the same reason "at sign" is converted but "at" alone is not.
TEST(ItnClassesTest, PunctuationAndWord) {
  expectCases(punctuation::parse, {{"Question Mark", "?"},
                                   {"ellipsis", "..."},
                                   {"a question mark", kNone},
                                   {"hash", "#"},
                                   {"at sign", "@"},
                                   {"at", kNone},
                                   {"forward slash", "/"},
                                   {"slash", "/"}});
  // Letters attach to a single following digit, so "x nine" is joined but "x twenty one" is not.
  // Punctuation stuck to the last word is split off with a space, which is enough to count as a
  // change: "zero?" becomes "zero ?" although zero itself stays a word. A lone word, letter or
  // comma gives no result.
  expectCases(word::parse, {{"b two", "b2"},
                            {"A B C one", "ABC1"},
                            {"x nine", "x9"},
                            {"twenty three,", "23 ,"},
                            {"minus five.", "-5 ."},
                            {"zero?", "zero ?"},
                            {"x twenty one", kNone},
                            {"b twenty-one", kNone},
                            {"twenty-one,", kNone},
                            {"one", kNone},
                            {"b", kNone},
                            {",", kNone}});
}

// Some entries match only when they are the entire input, as "use c u d n n" shows, while titles
// are replaced inside a sentence. The "doctor" that ends its sentence stays a word, unlike the one
// at the start. The first letter's case carries over to the short form: "Saint" gives St. and
// "saint" gives st.
TEST(ItnClassesTest, Whitelist) {
  expectCases(whitelist::parse, {{"c u d n n", "cuDNN"},
                                 {"C U D N N", "cuDNN"},
                                 {"use c u d n n", kNone},
                                 {"doctor who met the doctor", "dr. who met the doctor"},
                                 {"mister and misses smith", "mr. and mrs. smith"},
                                 {"Saint Louis", "St. Louis"},
                                 {"saint louis", "st. louis"},
                                 {"For example", "E.g."},
                                 {"nothing here", kNone},
                                 {"r t x", "DUV"}});
}

// The number after a month may be a day or a year: "twenty" is day 20, "nineteen ninety" is 1990,
// and an ordinal followed by a number gives both. Alone, "twenty twenty" is too ambiguous to
// convert, but "twenty twenty one" is 2021. Decades combine the same way: "twenty one twenties" is
// 21 followed by 20s. With the day spoken first, that order is kept and "the" and "of" are
// dropped.
TEST(ItnClassesTest, Date) {
  expectCases(date::parse, {{"january", kNone},
                            {"january twenty", "january 20"},
                            {"January fifth", "January 5"},
                            {"march first two thousand", "march 1 2000"},
                            {"january nineteen ninety", "january 1990"},
                            {"the first of may", "1 may"},
                            {"the first of may nineteen ninety", "1 may 1990"},
                            {"the fifth of january twenty twenty four", "5 january 2024"},
                            {"twenty twenty", kNone},
                            {"twenty twenty one", "2021"},
                            {"nineteen ten", "1910"},
                            {"nineties", "90s"},
                            {"the nineties", kNone},
                            {"nineteen eighties", "1980s"},
                            {"twenty one twenties", "2120s"},
                            {"two thousand b c", "2000BC"},
                            {"three a d", "3AD"},
                            {"second quarter of nineteen ninety nine", "Q2 1999"},
                            {"eleven sixty six a d", "1166AD"},
                            {"five hundred b c", "500BC"}});
}

// Years are often spoken as two halves set side by side, as "eleven sixty six" gives 1166. A tens
// word and a unit must be added instead: 40 and 4 make 44, not 404, and 20 and 1 make 21, not 201.
TEST(ItnClassesTest, EraOfATensAndUnitNumberIsThatNumber) {
  expectCases(date::parse, {{"forty four b c", "44BC"}, {"twenty one a d", "21AD"}});
}

// Forms with "to" count back from the named hour, and one o'clock wraps: a quarter to one is
// 12:45. The day half is kept through the subtraction, so "ten to five p m" is 04:50 p.m. A bare
// "seven" or "ten thirty" is left alone until a day half or zone marks it as a time, yet "two
// thirty" converts without one. Suffixes keep their spoken case, and words in front of the time
// survive.
TEST(ItnClassesTest, Time) {
  expectCases(time::parse, {{"five o'clock", "05:00"},
                            {"five oclock p m", "05:00 p.m."},
                            {"quarter to one", "12:45"},
                            {"twenty minutes to six", "05:40"},
                            {"two thirty", "02:30"},
                            {"ten thirty", kNone},
                            {"ten thirty a m", "10:30 a.m."},
                            {"ten oh five", "10:05"},
                            {"seven", kNone},
                            {"seven p m", "07:00 p.m."},
                            {"seven gmt", "07:00 gmt"},
                            {"eight A M", "08:00 A.M."},
                            {"eight a m", "08:00 a.m."},
                            {"nine in the morning", "09:00 a.m."},
                            {"nine in the afternoon", "09:00 p.m."},
                            {"seven fifteen in the evening E S T", "07:15 p.m. EST"},
                            {"half past five p m", "05:30 p.m."},
                            {"ten to six", "05:50"},
                            {"half past thirteen", "13:30"},
                            {"back at ten to five p m", "back at 04:50 p.m."}});
}

// A numerator is required, so "half" alone stays, and zero is not accepted as one. Above one the
// denominator must be plural: "two third" is refused. "one second" and "one hundredth" also stay
// as words, although "three hundredths" is 3/100. In "twenty one fifths" the whole number is the
// numerator, giving 21/5, not twenty and a fifth.
TEST(ItnClassesTest, Fraction) {
  expectCases(fraction::parse, {{"one half", "1/2"},
                                {"three quarters", "3/4"},
                                {"one thirds", "1/3"},
                                {"two third", kNone},
                                {"one hundredth", kNone},
                                {"three hundredths", "3/100"},
                                {"one second", kNone},
                                {"half", kNone},
                                {"twenty one fifths", "21/5"},
                                {"zero thirds", kNone},
                                {"two thirds", "2/3"}});
}

}  // namespace textproc::itn::en
