/*
 * Pins the exact text that LuxTtsEnglishNormalizer gives when it turns digits, amounts, fractions
 * and ordinals into English words. The tables go from the parts to the whole: numberToWords and
 * ordinalWords first, then normalize on complete strings, with expandDollars checked by itself
 * because its result still holds digits that normalize spells out afterwards. Spaces belong to the
 * expected texts, so a change that only moves padding fails here too. The last test calls
 * normalize from eight threads at once and compares with a result computed beforehand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "TTS/LuxTTS/LuxTtsEnglishNormalizer.h"

namespace drovan {
namespace luxtts_english_normalizer_test {

using N = LuxTtsEnglishNormalizer;

// Cardinals and ordinals as the npm "number-to-words" package (1.2.4) writes them.
TEST(LuxTtsEnglishNormalizer, CardinalsAndOrdinalsMatchTheReferenceWords) {
  struct Case {
    // Needs 64 bits: the table runs to 999999999999999, far beyond what 32 bits hold.
    std::int64_t n;
    const char* cardinal;
    const char* ordinal;
  };
  // Groups of three digits are joined by a comma, and a group of zeros is left out: 1000001 gives
  // "one million, one" with no thousands. Inside a group there is no "and", and tens and units
  // take a hyphen, as in "one hundred one" and "forty-five".
  const std::vector<Case> cases = {
      {0LL, "zero", "zeroth"},
      {7LL, "seven", "seventh"},
      {13LL, "thirteen", "thirteenth"},
      {19LL, "nineteen", "nineteenth"},
      {20LL, "twenty", "twentieth"},
      {21LL, "twenty-one", "twenty-first"},
      {40LL, "forty", "fortieth"},
      {45LL, "forty-five", "forty-fifth"},
      {99LL, "ninety-nine", "ninety-ninth"},
      {100LL, "one hundred", "one hundredth"},
      {101LL, "one hundred one", "one hundred first"},
      {110LL, "one hundred ten", "one hundred tenth"},
      {119LL, "one hundred nineteen", "one hundred nineteenth"},
      {120LL, "one hundred twenty", "one hundred twentieth"},
      {999LL, "nine hundred ninety-nine", "nine hundred ninety-ninth"},
      {1000LL, "one thousand", "one thousandth"},
      {1001LL, "one thousand, one", "one thousand, first"},
      {1010LL, "one thousand, ten", "one thousand, tenth"},
      {1100LL, "one thousand, one hundred", "one thousand, one hundredth"},
      {1234LL, "one thousand, two hundred thirty-four", "one thousand, two hundred thirty-fourth"},
      {2000LL, "two thousand", "two thousandth"},
      {10000LL, "ten thousand", "ten thousandth"},
      {12345LL, "twelve thousand, three hundred forty-five",
       "twelve thousand, three hundred forty-fifth"},
      {100000LL, "one hundred thousand", "one hundred thousandth"},
      {101001LL, "one hundred one thousand, one", "one hundred one thousand, first"},
      {1000000LL, "one million", "one millionth"},
      {1234567LL, "one million, two hundred thirty-four thousand, five hundred sixty-seven",
       "one million, two hundred thirty-four thousand, five hundred sixty-seventh"},
      {1000001LL, "one million, one", "one million, first"},
      {20000000LL, "twenty million", "twenty millionth"},
      {999999999LL,
       "nine hundred ninety-nine million, nine hundred ninety-nine thousand, nine hundred "
       "ninety-nine",
       "nine hundred ninety-nine million, nine hundred ninety-nine thousand, nine hundred "
       "ninety-ninth"},
      {1000000000LL, "one billion", "one billionth"},
      {1001001001LL, "one billion, one million, one thousand, one",
       "one billion, one million, one thousand, first"},
      {123456789012LL,
       "one hundred twenty-three billion, four hundred fifty-six million, seven hundred "
       "eighty-nine thousand, twelve",
       "one hundred twenty-three billion, four hundred fifty-six million, seven hundred "
       "eighty-nine thousand, twelfth"},
      {1000000000000LL, "one trillion", "one trillionth"},
      {999999999999999LL,
       "nine hundred ninety-nine trillion, nine hundred ninety-nine billion, nine hundred "
       "ninety-nine million, nine hundred ninety-nine thousand, nine hundred ninety-nine",
       "nine hundred ninety-nine trillion, nine hundred ninety-nine billion, nine hundred "
       "ninety-nine million, nine hundred ninety-nine thousand, nine hundred ninety-ninth"},
  };
  for (const auto& c : cases) {
    // Adds the number to a failure message, since the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.n);
    const std::string cardinal = N::numberToWords(c.n);
    EXPECT_EQ(cardinal, c.cardinal);
    // The ordinal is made from the cardinal's words, not from the number, and only the last word
    // changes: "one thousand, one" becomes "one thousand, first". Words read digit by digit can
    // therefore become an ordinal in the same way.
    EXPECT_EQ(N::ordinalWords(cardinal), c.ordinal);
  }
  EXPECT_EQ(N::numberToWords(-42), "minus forty-two");
  // The magnitude of INT64_MIN is 9223372036854775808, one more than INT64_MAX, so it cannot be
  // negated in 64 bits; the expected words show it read digit by digit. rfind with position 0 can
  // match only at the start, which makes this a prefix check.
  EXPECT_EQ(N::numberToWords(INT64_MIN).rfind("minus nine two two three", 0), 0u);
}

TEST(LuxTtsEnglishNormalizer, NormalizesNumberNotations) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Doubled spaces come from padding added in separate steps: "$1.50" first becomes " 1 dollar, 50
  // cents ", then each number is replaced by its words with a space on both sides. Among the
  // years, 1905 splits into "nineteen oh five", 2005 stays "two thousand five" and 2010 splits
  // again.
  const std::vector<Case> cases = {
      // Thousands separators and plain numbers; 1001…2999 read as years.
      {"1,000", " one thousand "},
      {"1,234,567", " one million, two hundred thirty-four thousand, five hundred sixty-seven "},
      {"1999", " nineteen ninety-nine "},
      {"1905", " nineteen oh five "},
      {"1900", " nineteen hundred "},
      {"2000", " two thousand "},
      {"2005", " two thousand five "},
      {"2010", " twenty ten "},
      {"1000", " one thousand "},
      {"3000", " three thousand "},
      // Decades and centuries are plurals of the year's last word, not the letter s.
      {"the 1990s", "the  nineteen nineties "},
      {"the '80s", "the  eighties "},
      {"1900s", " nineteen hundreds "},
      {"2000s", " two thousands "},
      {"90s music", " nineties  music"},
      {"At 5 o'clock", "At  five  o'clock"},
      {"Café № 5, £3", "Café №  five ,  three  pounds"},  // text before a match need not be ASCII
      // Amounts.
      {"$1.50", "  one  dollar,  fifty  cents "},
      {"$5", "  five  dollars "},
      {"$0.01", "  one  cent "},
      {"$1.01", "  one  dollar,  one  cent "},
      {"$.5", "  five  cents "},
      {"$0", " zero dollars "},
      {"$1.2.3", "  one  point  two . three  dollars "},
      {"$1,000.5", "  one thousand  dollars,  five  cents "},
      {"£20", " twenty  pounds"},
      // Fractions, decimals, percentages, ordinals.
      {"1/2", " one half "},
      {"3/4", " three quarters "},
      {"2/2", " two halves "},
      {"1/4", " one quarter "},
      {"5/8", " five eighth "},
      {"2/3", " two third "},
      {"3.14", " three  point  fourteen "},
      {"2.5%", " two  point  five  percent"},
      {"21st", " twenty-first "},
      {"100th", " one hundredth "},
      {"20th", " twentieth "},
      {"12th", " twelfth "},
      {"1th", " first "},
      // Text without ASCII digits passes through.
      {"no digits here", "no digits here"},
      {"\u0663 and \uFF13", "\u0663 and \uFF13"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(N::normalize(c.in), c.out);
  }
}

// A digit run past 64 bits is never read as another number (such as zero): it is spoken
// digit by digit wherever it stands.
TEST(LuxTtsEnglishNormalizer, ReadsDigitRunsPast64BitsDigitByDigit) {
  // Twenty digits, while INT64_MAX has nineteen, so this run cannot be parsed as a 64-bit number.
  const std::string nines(20, '9');
  const std::string spoken =
      "nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
      "nine nine";
  // Drops the four letters of the last "nine" but keeps the space before them, so only the final
  // digit turns into an ordinal.
  const std::string spokenOrdinal = spoken.substr(0, spoken.size() - 4) + "ninth";
  // Holds std::string, not const char*, because many rows are concatenated at run time and a
  // pointer into such a temporary would dangle.
  struct Case {
    std::string in;
    std::string out;
  };
  // 9223372036854775808 is the smallest value that no longer fits. The rows built from the nines
  // put the long run in the dollars, the cents, the numerator, the denominator and an ordinal,
  // where the words around it must stay as they are for short numbers.
  const std::vector<Case> cases = {
      {"12345678901234567890",
       " one two three four five six seven eight nine zero one two three four five six seven "
       "eight nine zero "},
      {"9223372036854775808",
       " nine two two three three seven two zero three six eight five four seven seven five "
       "eight zero eight "},
      {"$" + nines, "  " + spoken + "  dollars "},
      {"$1." + nines, "  one  dollar,  " + spoken + "  cents "},
      {nines + "/3", " " + spoken + " third "},
      {nines + "/2", " " + spoken + " halves "},
      {"1/" + nines, " one " + spokenOrdinal + " "},
      {nines + "th", " " + spokenOrdinal + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(N::normalize(c.in), c.out);
  }
  // The largest value that fits still reads as a number.
  EXPECT_EQ(N::normalize("9223372036854775807").rfind(" nine million, two hundred", 0), 0u);
}

TEST(LuxTtsEnglishNormalizer, DollarReadingsBeforeTheNumberPass) {
  struct Case {
    const char* amount;
    const char* out;
  };
  // Amounts come without the dollar sign. A zero part is left out, so "0.01" gives only cents, and
  // "0.0" falls back to "zero dollars", already in words. A count of one takes the singular.
  // "1.2.3" has more than two parts and stays whole before "dollars".
  const std::vector<Case> cases = {
      {"1.50", " 1 dollar, 50 cents "}, {"5", " 5 dollars "},         {"0.01", " 1 cent "},
      {"0", " zero dollars "},          {"1.2.3", " 1.2.3 dollars "}, {"0.0", " zero dollars "},
      {",5", " zero dollars "},         {"2.", " 2 dollars "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(N::expandDollars(c.amount), c.out);
  }
}

TEST(LuxTtsEnglishNormalizer, SharedExpressionsServeManyThreads) {
  const std::string text = "On 21st May 1999 I paid $1.50 for 3/4 of 2.5% of 1,234 items.";
  // Computed before any thread starts. The literal check at the end is needed as well, since
  // threads that all agreed on a wrong text would still match this value.
  const std::string expected = N::normalize(text);
  std::vector<std::thread> threads;
  // One slot per thread, allocated up front, so the threads count without a lock and the vector
  // never reallocates under them.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (N::normalize(text) != expected) ++mismatches[static_cast<std::size_t>(t)];
    });
  }
  // Joining must come before the counts are read, or the reads would race with the increments;
  // destroying a joinable std::thread would also end the program.
  for (auto& thread : threads) thread.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
  // 1234 stands in the year range.
  EXPECT_EQ(expected,
            "On  twenty-first  May  nineteen ninety-nine  I paid   one  dollar,  fifty  cents  for "
            " three quarters  of  two  point  five  percent of  twelve thirty-four  items.");
}

}  // namespace luxtts_english_normalizer_test
}  // namespace drovan
