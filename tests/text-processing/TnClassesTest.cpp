// Written-to-spoken class parsers, one table per class.
#include <gtest/gtest.h>

#include "ParserCase.h"
#include "tn/en/address.h"
#include "tn/en/cardinal.h"
#include "tn/en/date.h"
#include "tn/en/decimal.h"
#include "tn/en/electronic.h"
#include "tn/en/electronic_segments.h"
#include "tn/en/fraction.h"
#include "tn/en/math.h"
#include "tn/en/measure.h"
#include "tn/en/money.h"
#include "tn/en/ordinal.h"
#include "tn/en/range.h"
#include "tn/en/roman.h"
#include "tn/en/serial.h"
#include "tn/en/telephone.h"
#include "tn/en/time.h"
#include "tn/en/whitelist.h"
#include "tn/en/word.h"

namespace textproc::tn::en {

// expectCases compares the whole optional, so a kNone row demands that the parser decline; an
// empty text would not pass. Declining leaves the input to other parsers, so these rows matter as
// much as the readings.
TEST(TnClassesTest, Cardinal) {
  // A bare run of five digits is spelled, so 12345 is "one two three four five", while a comma or
  // a sign marks a quantity and gives "twelve thousand ...". A leading zero also forces spelling,
  // as in 07. Commas are dropped before reading, which is why ",5" is five, but at least one digit
  // must remain.
  expectCases(cardinal::parse, {{"1234", "one thousand two hundred and thirty four"},
                                {"12345", "one two three four five"},
                                {"12,345", "twelve thousand three hundred and forty five"},
                                {"-12345", "minus twelve thousand three hundred and forty five"},
                                {"0", "zero"},
                                {"7", "seven"},
                                {"07", "zero seven"},
                                {"1.5", kNone},
                                {"+5", kNone},
                                {"5 000", kNone},
                                {"5k", kNone},
                                {",5", "five"},
                                {",", kNone}});
}

TEST(TnClassesTest, CardinalBeyondTheScaleWordsIsLeftAsWritten) {
  // 10 to the power 21 is the first value without a scale word. Written with commas or a sign it
  // asks for a quantity, which cannot be worded, so it is declined. Bare digits are spelled and
  // need no value at all, so even 40 digits work, which is more than a 128-bit integer can hold.
  expectCases(cardinal::parse,
              {{"1,000,000,000,000,000,000,000", kNone},
               {"-1000000000000000000000", kNone},
               {"1000000000000000000000",
                "one zero zero zero zero zero zero zero zero zero zero "
                "zero zero zero zero zero zero zero zero zero zero zero"},
               {"1234567890123456789012345678901234567890",
                "one two three four five six "
                "seven eight nine zero one two three four five six seven eight nine zero one two "
                "three four five six seven eight nine zero one two three four five six seven eight "
                "nine zero"},
               {"-1234567890123456789012345678901234567890", kNone}});
}

// The currency sign has to come first: "5$", "-$5" and "5 dollars" are all declined. Scale words
// are matched in lower case, while the single letter is accepted as M or m.
TEST(TnClassesTest, Money) {
  // The decimals choose between cents and a decimal reading. One digit is tenths, so $5.5 is fifty
  // cents, and $5.500 still is, because its third digit is zero. In $1.125 the third digit counts,
  // so the amount is read as a decimal, and $1.12500 then keeps its zeros. A zero part is left
  // out: $.5 has no dollars and $0.00 no cents. Each part takes its own singular, as in "one
  // dollar one cent". $2005 is an amount, not a year.
  expectCases(money::parse, {{"$1", "one dollar"},
                             {"$0", "zero dollars"},
                             {"$0.00", "zero dollars"},
                             {"$.5", "fifty cents"},
                             {"$1.01", "one dollar one cent"},
                             {"$5.50", "five dollars fifty cents"},
                             {"$5.5", "five dollars fifty cents"},
                             {"$5.500", "five dollars fifty cents"},
                             {"$1.125", "one point one two five dollars"},
                             {"$1.12500", "one point one two five zero zero dollars"},
                             {"\u00A5500", "five hundred yen"},
                             {"\u20A9500", "five hundred won"},
                             {"\u00A31.01", "one pound one penny"},
                             {"US$5", "five us dollars"},
                             {"$5M", "five million dollars"},
                             {"$5m", "five million dollars"},
                             {"$5 million", "five million dollars"},
                             {"$5million", "five million dollars"},
                             {"$1.5B", "one point five billion dollars"},
                             {"$1,000.5 million", kNone},
                             {"$5/hr", "five dollars per hour"},
                             {"$5/hour", kNone},
                             {"5 dollars", kNone},
                             {"$5 Million", kNone},
                             {"5$", kNone},
                             {"-$5", kNone},
                             {"$2005", "two thousand and five dollars"},
                             {"$99999999999999999999", kNone}});
}

// Units that could mean something else need more evidence. "5m" is declined, since m also stands
// for million after an amount, and "20C" is declined while "20 C" and the degree sign are
// accepted. "1990 s" is left to the date parser, which reads it as a decade, but "1995 s" cannot
// be one and gives seconds.
TEST(TnClassesTest, Measure) {
  // The singular depends on how the number is written, not on its value: 1 and -1 take "kilogram",
  // 1.0 takes "kilograms". Before a hyphenated unit a decimal is read with the unit in the
  // singular, as in "two point five inch". Both sides of a slash must be known units, so "kg/xyz"
  // is declined as a whole. "5-10 kg" belongs to the range parser, and a number too large to be
  // worded is declined together with its unit.
  expectCases(measure::parse, {{"1 kg", "one kilogram"},
                               {"-1 kg", "minus one kilogram"},
                               {"2 kg", "two kilograms"},
                               {"1.0 kg", "one point zero kilograms"},
                               {"5m", kNone},
                               {"5km", "five kilometers"},
                               {"5 km", "five kilometers"},
                               {"5 sq km", "five square kilometers"},
                               {"1990 s", kNone},
                               {"1995 s", "one thousand nine hundred and ninety five seconds"},
                               {"20\u00B0C", "twenty degrees Celsius"},
                               {"20 C", "twenty degrees Celsius"},
                               {"20C", kNone},
                               {"5,000 m", "five thousand meters"},
                               {"100 km/h", "one hundred kilometers per hour"},
                               {"5 kg/m", "five kilograms per meter"},
                               {"5 kg/xyz", kNone},
                               {"5-10 kg", kNone},
                               {"2.5-inch", "two point five inch"},
                               {"5-inch", kNone},
                               {"1.5x", "one point five x"},
                               {"10x20 m2", "ten by twenty square meters"},
                               {"5 million km", "five million kilometers"},
                               {"3.5 GB", "three point five gigabytes"},
                               {"1000000000000000000000 kg", kNone}});
}

TEST(TnClassesTest, SymbolWordsAndRanges) {
  // The parser answers only when it has a symbol to name or digits to split from lower-case
  // letters, so "123" is declined, and "ABC123" is too. Hyphens and slashes inside ordinary words
  // are left alone. Digits are spelled here, so 50% gives "five zero percent".
  expectCases(word::parse, {{"#1", "hash one"},
                            {"A++", "A plus plus"},
                            {"e-mail", kNone},
                            {"and/or", kNone},
                            {"AND/OR", kNone},
                            {"abc123", "abc one two three"},
                            {"ABC123", kNone},
                            {"123", kNone},
                            {"50%", "five zero percent"}});
  // Shape alone does not settle a range: 555-1234 is declined because it is a telephone number,
  // yet 100-1000 also has three and four digits and is read as a range. Each end is read by its
  // own kind, as a year, amount, decade or time. 1990-2000 uses year readings, and in 2010-15 the
  // short end is a plain number. A currency sign must stand on both ends. The ends need not rise,
  // so 3-2 is accepted.
  expectCases(range::parse, {{"1+2", "one plus two"},
                             {"a+b", kNone},
                             {"2x4", "two x four"},
                             {"xbox-one", kNone},
                             {"5-10", "five to ten"},
                             {"3-2", "three to two"},
                             {"555-1234", kNone},
                             {"100-1000", "one hundred to one thousand"},
                             {"1990-2000", "nineteen ninety to two thousand"},
                             {"2010-15", "twenty ten to fifteen"},
                             {"$5-$10", "five dollars to ten dollars"},
                             {"$5-10", kNone},
                             {"mid-2020", "mid twenty twenty"},
                             {"5-10 kg", "five to ten kilograms"},
                             {"1980s-1990s", "nineteen eighties to nineteen nineties"},
                             {"3:00-4:00", "three o'clock to four o'clock"}});
}

TEST(TnClassesTest, Electronic) {
  // A scheme changes how the rest is read: index.html alone ends in "html", but inside a URL it
  // ends in "HTML". An address needs exactly one @ with text before it. Numbers with one or two
  // dots are declined so that decimals and versions are not read as hosts, while four groups are
  // spelled digit by digit. In the last row the question mark and equals sign are dropped, leaving
  // "slash a b one". A space anywhere in the name makes the parser decline.
  expectCases(
      electronic::parse,
      {{"ann.lee@example.com", "ann dot lee at example dot com"},
       {"a@b@c.com", kNone},
       {"@example.com", kNone},
       {"index.html", "index dot html"},
       {"https://example.org/index.html",
        "HTTPS colon slash slash example dot org slash index dot HTML"},
       {"https://example.com", "HTTPS colon slash slash example dot com"},
       {"www.example.com", "WWW dot example dot com"},
       {"and/or", kNone},
       {"AND/OR", kNone},
       {"TCP/IP", "tcp slash ip"},
       {"3.14", kNone},
       {"1.2.3", kNone},
       {"my-site_2.com", "my dash site underscore two dot com"},
       {"example.co.uk", "example dot co dot UK"},
       {"192.168.0.1", "one nine two dot one six eight dot zero dot one"},
       {"example .com", kNone},
       {"https://example.com/a?b=1", "HTTPS colon slash slash example dot com slash a b one"}});
}

TEST(TnClassesTest, ElectronicPieceTransforms) {
  // The match is on the lower-case form only: "duv" is raised, while "Duv" keeps its own capitals.
  EXPECT_EQ(electronic::uppercase_acronym_pieces({"duv", "Duv", "x"}),
            (std::vector<std::string>{"DUV", "Duv", "x"}));
  // An empty piece stays in the list as an empty piece, so positions still line up with the input.
  EXPECT_EQ(electronic::spell_digit_pieces({"007", ""}),
            (std::vector<std::string>{"zero zero seven", ""}));
  // Only ASCII letters are lowered; the bytes of the accented capital pass through unchanged.
  EXPECT_EQ(electronic::lowercase_pieces({"AbC\u00C9"}), (std::vector<std::string>{"abc\u00C9"}));
  // Text without the separator comes back as a single piece, not as an empty list.
  EXPECT_EQ(electronic::read_pieces_split("abc", '.').size(), 1u);
  // A separator at the end yields an empty last piece, so a trailing dot is not lost.
  EXPECT_EQ(electronic::read_pieces_split("abc.", '.'), (std::vector<std::string>{"abc", ""}));
  EXPECT_EQ(electronic::read_pieces_marking_last({"example", "com"}, false),
            (std::vector<std::string>{"example", "com"}));
  // One word can be read as two parts, each with its own case: "zirpro" gives ZIR raised and "pro"
  // as it stands.
  EXPECT_EQ(electronic::read_word("zirpro", true, false), "ZIR pro");
}

TEST(TnClassesTest, MathAndRoman) {
  // The equals sign gives the other signs their meaning: in 10/2=5 the slash is a division, not a
  // fraction or a date. A minus directly after the equals sign belongs to the number, so x=-3 is
  // "minus three". Decimal operands are declined, and a lone equals sign is still read.
  expectCases(math::parse, {{"=", "equals"},
                            {"a = b", "a equals b"},
                            {"1.5 + 2 = 3.5", kNone},
                            {"10/2=5", "ten divided by two equals five"},
                            {"3*4=12", "three times four equals twelve"},
                            {"x=-3", "x equals minus three"},
                            {"2+2=4", "two plus two equals four"}});
  // The first word picks the reading: Chapter, Part or War gives a plain number, a ruler's name
  // gives "the" and an ordinal. A single letter may be an initial or a name, so "John I" and
  // "Malcolm X" are declined although "Henry V" is read. The numeral must be well formed and in
  // one case, which rules out IIII and Viii. The input must be exactly the pair, so "Chapter IV
  // of" and "King Louis XIV" are declined and longer text has to be cut down first.
  expectCases(roman::parse, {{"Chapter IV", "Chapter four"},
                             {"section xii", "section twelve"},
                             {"Henry VIII", "Henry the eighth"},
                             {"Henry V", "Henry the fifth"},
                             {"Elizabeth II", "Elizabeth the second"},
                             {"John I", kNone},
                             {"Malcolm X", kNone},
                             {"War II", "War two"},
                             {"Rocky IV", "Rocky four"},
                             {"Generation X", kNone},
                             {"Washington DC", kNone},
                             {"Henry Viii", kNone},
                             {"Louis IIII", kNone},
                             {"HENRY VIII", kNone},
                             {"Chapter IV of", kNone},
                             {"Part iii", "Part three"},
                             {"King Louis XIV", kNone}});
}

TEST(TnClassesTest, DecimalOrdinalFraction) {
  // The digits after the point are spelled one by one, and a missing whole part is not filled in:
  // .25 starts with "point". A scale word can take the place of the point, so "5 million" is read
  // here while a bare 5 is left to the cardinal parser. A spaced K is kept as a letter, but "1.5K"
  // is declined, as are commas, a plus sign and a point with nothing after it.
  expectCases(decimal::parse, {{"0.5", "zero point five"},
                               {"-0.5", "minus zero point five"},
                               {".25", "point two five"},
                               {"3.14159", "three point one four one five nine"},
                               {"1.5 K", "one point five K"},
                               {"1.5K", kNone},
                               {"5 million", "five million"},
                               {"5", kNone},
                               {"1,000.5", kNone},
                               {"1.2.3", kNone},
                               {"1.", kNone},
                               {"+1.5", kNone},
                               {"2.5million", "two point five million"}});
  // The suffix has to fit the number, including the teens, so 112th is "twelfth" but 111st does
  // not fit. A wrong suffix is not corrected: the number and the suffix are read apart, giving
  // "two th", and 111 is then spelled digit by digit. Commas are allowed in the number; a sign, a
  // space before the suffix or a capitalized suffix is not.
  expectCases(ordinal::parse, {{"2nd", "second"},
                               {"3rd", "third"},
                               {"12th", "twelfth"},
                               {"13th", "thirteenth"},
                               {"21st", "twenty first"},
                               {"101st", "one hundred first"},
                               {"112th", "one hundred twelfth"},
                               {"2ND", kNone},
                               {"2th", "two th"},
                               {"21th", "twenty one th"},
                               {"111st", "one one one st"},
                               {"1,000th", "one thousandth"},
                               {"0th", "zeroth"},
                               {"1 st", kNone},
                               {"-1st", kNone},
                               {"th", kNone}});
  // The numerator sets the plural: 1/2 is "half" and 3/2 "halves", and zero counts as plural, so
  // 0/5 is "zero fifths". Denominators 2 and 4 have their own words, and 1 has no ordinal form, so
  // 3/1 falls back to "over". After a whole number one half becomes "a half", but one third stays
  // "one third". A suffix on the denominator is accepted and ignored. Text left over on either
  // side, as in "1/2 cup", makes the parser decline.
  expectCases(fraction::parse, {{"1/2", "one half"},
                                {"3/2", "three halves"},
                                {"2/3", "two thirds"},
                                {"3/4", "three quarters"},
                                {"5/8", "five eighths"},
                                {"1/10", "one tenth"},
                                {"1/100", "one one hundredth"},
                                {"3/1", "three over one"},
                                {"1 1/3", "one and one third"},
                                {"2 3/4", "two and three quarters"},
                                {"1/4th", "one quarter"},
                                {"0/5", "zero fifths"},
                                {"1 / 2", "one half"},
                                {"-1 1/2", "minus one and a half"},
                                {"2 1/2", "two and a half"},
                                {"a 1/2", kNone},
                                {"1/2 cup", kNone},
                                {"1/", kNone},
                                {"/2", kNone}});
}

TEST(TnClassesTest, DatesAndYears) {
  // A year is normally split into hundreds and a remainder: 1905 is 19 and 05, read with "oh". The
  // first years of a millennium are the exception, so 2005 keeps "thousand".
  EXPECT_EQ(date::verbalize_year(2005), "two thousand five");
  EXPECT_EQ(date::verbalize_year(1905), "nineteen oh five");
  EXPECT_EQ(date::verbalize_year(505), "five oh five");
  // The same split serves longer values: 10001 is 100 and 01.
  EXPECT_EQ(date::verbalize_year(10001), "one hundred oh one");
  // A zero remainder becomes "hundred", so 2100 is 21 hundreds, unless the year is a whole
  // thousand like 3000 below.
  EXPECT_EQ(date::verbalize_year(2100), "twenty one hundred");
  EXPECT_EQ(date::verbalize_year(3000), "three thousand");
  // Numeric dates put the month first unless the first number is above 12: 05/06/2025 is May
  // sixth, but 13/01/2025 is the thirteenth of January. When the year leads, the month must
  // follow, so 2025.13.01 is declined. The order also sets the phrase: month first gives "january
  // fifth", day first "the fifth of january". A bare number counts as a year only in part of the
  // range: 1999 and 2024 do, while 2000 and 2100 are left to other parsers. Decades accept a
  // leading apostrophe but not one before the s.
  expectCases(date::parse, {{"January 5, 2025", "january fifth, twenty twenty five"},
                            {"13/01/2025", "the thirteenth of january twenty twenty five"},
                            {"1990s", "nineteen nineties"},
                            {"2000s", "two thousands"},
                            {"1900s", "nineteen hundreds"},
                            {"2010s", "twenty tens"},
                            {"'90s", "nineties"},
                            {"90s", "nineties"},
                            {"10s", "tens"},
                            {"00s", kNone},
                            {"1990's", kNone},
                            {"1990 s", "nineteen nineties"},
                            {"3Q24", "the third quarter of twenty four"},
                            {"3Q 2024", "the third quarter of twenty twenty four"},
                            {"Q3 2024", kNone},
                            {"44 BC", "forty four BC"},
                            {"44 B.C.", "forty four BC"},
                            {"1066 ad", "ten sixty six AD"},
                            {"1 AD", "one AD"},
                            {"1999", "nineteen ninety nine"},
                            {"2024", "twenty twenty four"},
                            {"2100", kNone},
                            {"2000", kNone},
                            {"0999", kNone},
                            {"the 5 January 2025", "the fifth of january twenty twenty five"},
                            {"the 5th of January", kNone},
                            {"5 Jan 2025", "the fifth of january twenty twenty five"},
                            {"Sept. 3rd", "september third"},
                            {"January 5 2025", "january fifth twenty twenty five"},
                            {"January 5, 25", kNone},
                            {"March 2025", kNone},
                            {"5-Jan-2025", "the fifth of january twenty twenty five"},
                            {"01-05-2025", "january fifth twenty twenty five"},
                            {"31/12/99", "the thirty first of december ninety nine"},
                            {"12/31/05", "december thirty first zero five"},
                            {"2025.13.01", kNone},
                            {"2025-01-05", "january fifth twenty twenty five"},
                            {"Jan/5/25", "january fifth twenty five"},
                            {"05/06/2025", "may sixth twenty twenty five"},
                            {"0/5/2025", kNone},
                            {"32/1/2025", kNone}});
}

TEST(TnClassesTest, Times) {
  // Zero minutes become "o'clock", but are left out when AM or PM follows, so 9:00 PM is "nine
  // PM". Minutes below ten are read with "oh". On the clock, 23:59 is the last time taken: 24:00
  // and 12:60 are declined. Three fields are read as a duration, each with its own singular, as in
  // "one hour one minute and one second". A bare 10 or a marker on its own is not a time, and a
  // dot may replace the colon when pm follows.
  expectCases(time::parse, {{"3:05", "three oh five"},
                            {"15:00", "fifteen o'clock"},
                            {"9:30 p.m. EST", "nine thirty PM EST"},
                            {"10pm", "ten PM"},
                            {"1:02:03", "one hour two minutes and three seconds"},
                            {"0:00", "zero o'clock"},
                            {"00:05", "zero oh five"},
                            {"12:00 am", "twelve AM"},
                            {"23:59", "twenty three fifty nine"},
                            {"24:00", kNone},
                            {"12:60", kNone},
                            {"1:2:3:4", kNone},
                            {"10:", kNone},
                            {"9:00 p.m. EST", "nine PM EST"},
                            {"9:00 PM", "nine PM"},
                            {"EST", kNone},
                            {"pm", kNone},
                            {"10", kNone},
                            {"10:30est", "ten thirty EST"},
                            {"10.30 pm", "ten thirty PM"},
                            {"13 pm", "thirteen PM"},
                            {"1:01:01", "one hour one minute and one second"}});
}

TEST(TnClassesTest, Telephone) {
  // The commas between groups are part of the expected text and mark the pauses. 800 is "eight
  // hundred" before a word but spelled as "eight zero zero" among digits. Letter groups must be in
  // capitals, so "Flowers" is declined. The grouping is what identifies a number: ten digits
  // without separators are declined, as is the short 12-34, while groups of three, two and four
  // are accepted. The brackets of an area code are dropped and a leading plus is spoken.
  expectCases(
      telephone::parse,
      {{"(555) 123-4567", "five five five, one two three, four five six seven"},
       {"+44 20 7946 0958", "plus four four, two zero, seven nine four six, zero nine five eight"},
       {"1-800-FLOWERS", "one, eight hundred, FLOWERS"},
       {"800-CALL-NOW", "eight hundred, CALL NOW"},
       {"555-1234", "five five five, one two three four"},
       {"1-800-555-1234", "one, eight zero zero, five five five, one two three four"},
       {"123-45-6789", "one two three, four five, six seven eight nine"},
       {"555.123.4567", "five five five, one two three, four five six seven"},
       {"1-800-Flowers", kNone},
       {"12-34", kNone},
       {"555 1234 ext", kNone},
       {"5551234567", kNone},
       {"+1 (555) 123-4567", "plus one, five five five, one two three, four five six seven"}});
}

TEST(TnClassesTest, Serial) {
  // The text is cut where letters and digits meet, and each run of digits is read by its form.
  // Round or short runs are read as numbers, so A100 ends in "one hundred" and B52 in "fifty two",
  // while A120 is spelled and leading zeros always force spelling. After a hyphen 123 is a number,
  // but attached to letters, as in abc123, it is spelled. The number reading has no "and", unlike
  // the cardinal parser's. A slash normally stays as it is, but 60/h becomes "per". Codes without
  // a digit, or as short as A1, are declined, as are dots and spaces.
  expectCases(serial::parse, {{"R2D2", "R two D two"},
                              {"4x4", "four x four"},
                              {"10K", "ten K"},
                              {"abc123", "abc one two three"},
                              {"A100", "A one hundred"},
                              {"A120", "A one two zero"},
                              {"A007", "A zero zero seven"},
                              {"12345", "one two three four five"},
                              {"1234", "one thousand two hundred thirty four"},
                              {"0123", "zero one two three"},
                              {"AB-123", "AB-one hundred twenty three"},
                              {"X/12/Y", "X/twelve/Y"},
                              {"A1", kNone},
                              {"ABC", kNone},
                              {"A.1", kNone},
                              {"A 1", kNone},
                              {"24/7", "twenty four/seven"},
                              {"60/h", "sixty per H"},
                              {"MP3", "MP three"},
                              {"B52", "B fifty two"},
                              {"COVID-19", "COVID-nineteen"},
                              {"C#1", "C hash one"}});
}

TEST(TnClassesTest, Address) {
  // House numbers are read in pairs from the right: 221 is 2 and 21, 12345 is 123 and 45. A zero
  // in the pair is "zero", so 1905 differs from the year reading with "oh". A five-digit postal
  // code is spelled, but one with an extension stays as written. The abbreviation must end the
  // street part, right before a comma or the end, so "St NW" and "St." are declined, and so is
  // "Street", which has nothing to expand. A capital W becomes "West", a small n does not change.
  // A number, a name and the abbreviation are all required, which rules out "12 St".
  expectCases(address::parse,
              {{"221 Baker St", "two twenty one Baker Street"},
               {"10 Downing St", "ten Downing Street"},
               {"1600 Pennsylvania Ave, Washington, DC 20500",
                "sixteen hundred Pennsylvania Avenue, Washington, DC two zero five zero zero"},
               {"123 5th Ave", "one twenty three fifth Avenue"},
               {"42 W 42nd St", "forty two West forty second Street"},
               {"123 Main St NW", kNone},
               {"123 Main St, Apt 4", "one twenty three Main Street, Apt 4"},
               {"123 n Main St", "one twenty three n Main Street"},
               {"12345 Elm Rd, Austin, TX 78701-1234",
                "one hundred twenty three forty five Elm Road, Austin, Texas 78701-1234"},
               {"Main St", kNone},
               {"12 ,", kNone},
               {"123 Main St.", kNone},
               {"123 Main Street", kNone},
               {"1905 Elm St", "nineteen zero five Elm Street"},
               {"1999 we met Dr", kNone},
               {"12 St", kNone}});
}

TEST(TnClassesTest, WhitelistAndInitialisms) {
  // An entry that would not change is declined, so "TV" gives nothing while "tv" is raised. Titles
  // match by case: "Dr." is taken, "dr." is not. Initials are joined when each is a single capital
  // followed by a dot; spaces between them are allowed and the last dot may be missing, so "U.S"
  // works. At least two are needed, which leaves "A." alone, and "Ph.D." fails because its first
  // part has two letters. Spaces around an entry are trimmed before the lookup, as with "e.g.".
  expectCases(whitelist::parse, {{"Dr", "doctor"},
                                 {"Dr.", "doctor"},
                                 {"Prof.", "professor"},
                                 {"tv", "TV"},
                                 {"TV", kNone},
                                 {"U.S.", "US"},
                                 {"U. S. A.", "USA"},
                                 {"J.R.R.", "JRR"},
                                 {"dr.", kNone},
                                 {"a.m.", kNone},
                                 {"A.M.", "AM"},
                                 {"Ph.D.", kNone},
                                 {"U.S", "US"},
                                 {"U S", kNone},
                                 {"A.", kNone},
                                 {" e.g. ", "for example"},
                                 {"401(k)", "four oh one k"}});
}

}  // namespace textproc::tn::en
