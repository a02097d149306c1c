/*
 * Checks the speech text normalizer against tables of raw input and the exact text expected back.
 * Most rows pass through normalize as whole strings, so a row holds only when symbol handling and
 * word rewriting agree on the result. Prompt preparation and the symbol lookups are called
 * directly. The threaded test needs the accent table not yet built, so it has to stay ahead of the
 * tests that call normalize.
 */
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "TTS/Veltis/VeltisTextNormalizer.h"

namespace drovan {
namespace veltis_text_normalizer_test {
namespace {

// Both members point at string literals, so rows can be copied freely and nothing has to be
// released.
struct Case {
  const char* input;
  const char* expected;
};

// Runs a table row by row. EXPECT rather than ASSERT lets the remaining rows run after a mismatch,
// and the printed input tells which row failed.
void expectNormalized(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(VeltisTextNormalizer::normalize(c.input), c.expected) << "input: " << c.input;
  }
}

// First in this file so that, in a fresh process, the racing calls build the accent table.
TEST(VeltisTextNormalizerTest, RunsOnManyThreadsAtOnce) {
  // The inputs mix letters that fold (ặ, Ŵ) with letters that must survive (Ð, ǅ), plus degrees,
  // stars, quotes and money, so the threads go through many rules at the same time.
  const std::vector<std::string> inputs = {"Ðặng Ŵŷnn İstanbul ǅ ṩ", "Hạ Long 25°C ★★★☆☆",
                                           "“Quote” — $5 million.", "Ŀ ŀ ǆ ȷ ș ț ư Ơ 1,234"};
  // Sized before the threads start: each thread appends only to its own element, so no lock is
  // needed and the outer vector never reallocates under them.
  std::vector<std::vector<std::string>> results(8);
  // The count must equal the number of threads. With fewer arrivals than 8, every arrive_and_wait
  // would block for ever.
  std::latch start(8);
  {
    // The inner scope matters: jthread joins in its destructor, so all results are complete before
    // they are read below.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      // t is captured by value because the loop goes on changing it while earlier threads run.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int round = 0; round < 50; ++round) {
          for (const auto& input : inputs) {
            auto text = VeltisTextNormalizer::normalize(input);
            // Only the first round is stored, which keeps result[i] lined up with inputs[i]. The
            // other 49 rounds just prolong the contention.
            if (round == 0) results[t].push_back(text);
          }
        }
      });
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (const auto& result : results) EXPECT_EQ(result[i], results[0][i]);
  }
  // Comparing the threads with each other would also pass if they all went wrong alike, so two
  // outputs are pinned to exact text.
  EXPECT_EQ(results[0][0], "Ðang Wynn Istanbul ǅ s");
  EXPECT_EQ(results[0][3], "Ŀ ŀ ǆ ȷ s t u O 1 thousand 234");
}

// Covers the symbol rules in short inputs where the neighbours decide the outcome. For example
// ★★★½☆ counts three full stars and a half, giving 3 point 5, and the five symbols give the total;
// without an empty star no total is spoken. A superscript two reads as squared after a letter or
// bracket, but as a plain 2 at the start of the text.
TEST(VeltisTextNormalizerTest, ScalarPassFoldsAndRewritesSymbols) {
  expectNormalized({
      {"", ""},
      {" \t\n  ", ""},
      // quotes and dashes; en and em dashes separate words
      {"It’s ‘fine’ and ‚low‛ ´x` ＇y", "It's 'fine' and 'low' 'x' 'y"},
      {"«a» ‹b› „c‟ 〝d〞", "\"a\" \"b\" \"c\" \"d"},
      {"a‐b‑c‒d―e", "a-b-c-d-e"},
      {"a – b — c", "a b c"},
      // accents: Latin-1 letters stay, the others fold, letters without decomposition stay
      {"café naïve Ìò Ýý ÿ", "café naïve Io Yy y"},
      {"Hạ Long, ưu tiên, Ștefan, İzmir", "Ha Long, uu tiên, Stefan, Izmir"},
      {"ß æ ø đ ł ħ ı", "ß æ ø đ ł ħ ı"},
      // stars
      {"★★★☆☆", "3 out of 5 stars"},
      {"★★★★½", "4 point 5 stars"},
      {"★★★½☆", "3 point 5 out of 5 stars"},
      {"rated ★", "rated 1 stars"},
      {"★★½☆☆ ☆★", "2 point 5 out of 5 stars 1 out of 2 stars"},
      // degrees and number signs
      {"It’s 25°C today", "It's 25 degrees Celsius today"},
      {"1°", "1 degree"},
      {"0.1°", "0 point 1 degrees"},
      {"11°", "11 degrees"},
      {"30° C", "30 degrees C"},
      {"98.6°F.", "98 point 6 degrees Fahrenheit."},
      {"5°Cx", "5 degrees Cx"},
      {"N°5", "Number 5"},
      {"n.º 3", "number 3"},
      {"ANº", "ANº"},
      {"no. 4°", "no. 4 degrees"},
      // sub- and superscripts
      {"H₂O", "H2O"},
      {"x²", "x squared"},
      {"m³", "m cubed"},
      {"m⁻¹", "m to the power of minus 1"},
      {"² alone", "2 alone"},
      {"(a)²", ", a, squared"},
      // Greek letters, math signs, hearts
      {"Δx", "delta x"},
      {"ς Ω", "sigma omega"},
      {"3×4 ≠ 11", "3 times 4 is not equal to 11"},
      {"a ≤ b", "a less than or equal to b"},
      {"I ♥️ NY, I ❤ you", "I love NY, I love you"},
      // stars before digits, approximations, plus-minus, equals
      {"*69", "star 69"},
      {"a*b *c", "a b c"},
      {"~5 km ~x", "about 5 km ~x"},
      {"±2", "plus or minus 2"},
      {"a=b", "a equals b"},
      // separator symbols and currency signs after an amount
      {"• one · two → three", "one two three"},
      {"20 €", "20 euros"},
      {"20 € 5", "20 euros 5"},
      {"20 €5", "20 5 euros"},
      {"pay $ 5", "pay $ 5"},
      // ellipsis, colons, brackets, semicolons
      {"Wait...", "Wait."},
      {"Wait…", "Wait."},
      {"Hi !", "Hi !"},
      {"end ,", "end,"},
      {"a!.", "a."},
      {"50% .", "50%."},
      {"5$ ,", "5 dollars,"},
      {"US$ .", "US."},
      {"a# & b@ . c- ,", "a# & b at. c,"},
      {"10:30 Note: this", "10:30 Note, this"},
      {":x", ", x"},
      {"(see below)", ", see below,"},
      {"a; b", "a, b"},
      // emoji, controls and whitespace collapse
      {"Great 👍", "Great"},
      {"👍👍 hi", "hi"},
      {"a\tb   c\u0007d", "a b c d"},
      {"family 👨‍👩‍👧 time", "family time"},
  });
}

// A quote mark that ends the whole text is dropped, while the same mark inside the text stays. In
// the last row the final pair goes but the space before it remains, so the result is not trimmed
// again after this step.
TEST(VeltisTextNormalizerTest, ClosingQuotesAreRemoved) {
  expectNormalized({
      {"“Hello.”", "\"Hello."},
      {"He said “yes”", "He said \"yes"},
      {"‘Yes,’", "'Yes,"},
      {"the dogs’", "the dogs'"},
      {"“a” \"\"", "\"a\" "},
  });
}

// Here one rule's output meets another's: the em dash disappears while the currency sign moves
// behind its scale word, and the full stop after the web address must survive the spelling out of
// its dots.
TEST(VeltisTextNormalizerTest, WholeSentencesCombineRules) {
  expectNormalized({
      {"“Wow” — they raised $5 million.", "\"Wow\" they raised 5 million dollars."},
      {"The ‘deal’ was worth 2,500,000 euros", "The 'deal' was worth 2 million 500 thousand euros"},
      {"Visit www.example.com. Thanks", "Visit W-W-W dot example dot com. Thanks"},
      {"Write to j.doe+news@mail.example.co.uk.",
       "Write to j dot doe plus news at mail dot example dot co dot U-K."},
      {"It was -5°C in Jan. approx. 20 € a night",
       "It was minus 5 degrees Celsius in January approximately 20 euros a night"},
      {"Call +44 20 7946 0958 or 555-867-5309!",
       "Call plus four four, two zero, seven nine four six, zero nine five eight or 555 867 5 3 0 "
       "9!"},
  });
}

// Pins the capital letter, the closing full stop and the frame count of a prompt. Four words still
// give 3 frames and five give 1. Blank input stays empty instead of becoming a lone full stop, and
// a text that ends in a quote mark gets no stop either.
TEST(VeltisTextNormalizerTest, PreparesPrompts) {
  struct PromptCase {
    const char* input;
    const char* text;
    std::int64_t framesAfterEos;
  };
  const PromptCase cases[] = {
      {"  hello   world ", "Hello world.", 3},
      {"one two three four five", "One two three four five.", 1},
      {"one two\nthree\tfour", "One two three four.", 3},
      {"ok?", "Ok?", 3},
      {"", "", 3},
      {" \n ", "", 3},
      {"ßig deal", "SSig deal.", 3},
      {"élan 42", "Élan 42.", 3},
      {"already Capital!", "Already Capital!", 3},
      {"\"quoted\"", "\"quoted\"", 3},
  };
  // Text and frame count are checked separately, so a failure shows which of the two is wrong.
  for (const auto& c : cases) {
    auto prompt = VeltisTextNormalizer::prepareTextPrompt(c.input);
    EXPECT_EQ(prompt.text, c.text) << "input: " << c.input;
    EXPECT_EQ(prompt.framesAfterEos, c.framesAfterEos) << "input: " << c.input;
  }
}

// Calls the lookups with code points at the edges of their tables, where a missing entry must give
// nullopt and not a neighbour's value.
TEST(VeltisTextNormalizerTest, SymbolTables) {
  EXPECT_EQ(VeltisTextNormalizer::subscriptToAscii(0x2085), U'5');
  EXPECT_EQ(VeltisTextNormalizer::subscriptToAscii(0x2C7C), U'j');
  // U+2094 is the subscript schwa, which has no ASCII letter to map to.
  EXPECT_EQ(VeltisTextNormalizer::subscriptToAscii(0x2094), std::nullopt);
  // U+03A2 is an unassigned gap among the Greek capitals, so a table indexed by offset must leave
  // a hole here.
  EXPECT_EQ(VeltisTextNormalizer::greekLetterName(0x03A2), std::nullopt);
  EXPECT_EQ(VeltisTextNormalizer::greekLetterName(0x03C9), "omega");
  // Capital and small letters share one lowercase name.
  EXPECT_EQ(VeltisTextNormalizer::greekLetterName(0x03A0), "pi");
  EXPECT_TRUE(VeltisTextNormalizer::isSeparatorSymbol(0x2192));
  EXPECT_FALSE(VeltisTextNormalizer::isSeparatorSymbol(0x2194));
  EXPECT_EQ(VeltisTextNormalizer::mathSymbolWords(0x221A), "square root of");
  EXPECT_EQ(VeltisTextNormalizer::accentFold(0x1EA0), U'A');
  EXPECT_EQ(VeltisTextNormalizer::accentFold(0x01B0), U'u');
  // ÿ folds although it is a Latin-1 letter like é, which is kept, so the code block alone does
  // not decide.
  EXPECT_EQ(VeltisTextNormalizer::accentFold(0x00FF), U'y');
  EXPECT_EQ(VeltisTextNormalizer::accentFold(0x00E9), std::nullopt);  // é is kept
  EXPECT_EQ(VeltisTextNormalizer::accentFold(0x1E9A), std::nullopt);
  EXPECT_EQ(VeltisTextNormalizer::accentFold(0x0110), std::nullopt);  // Đ has no decomposition
}

}  // namespace
}  // namespace veltis_text_normalizer_test
}  // namespace drovan
