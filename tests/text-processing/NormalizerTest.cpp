// The entry points: one expression and whole sentences, both directions.
#include <gtest/gtest.h>

#include "custom_rules.h"
#include "lib/normalize.h"

using namespace textproc;

namespace {
// Custom rules outlive a single call and take precedence for spoken text, so a leftover rule would
// change the results of later tests.
class NormalizerTest : public ::testing::Test {
 protected:
  void SetUp() override { custom_rules::clear_rules(); }
  void TearDown() override { custom_rules::clear_rules(); }
};
}  // namespace

TEST_F(NormalizerTest, OneExpressionSpokenToWritten) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Outer spaces are trimmed even when nothing is converted, as in the "nothing to do here" row.
  // Text that no conversion fits comes back as it was, including the capitalized "Zero" and an
  // amount too large to write.
  for (const Row& r :
       std::vector<Row>{{"  twenty five  ", "25"},
                        {"  nothing to do here ", "nothing to do here"},
                        {"question mark", "?"},
                        {"b two", "b2"},
                        {"half past five p m", "05:30 p.m."},
                        {"the fifth of january twenty twenty four", "5 january 2024"},
                        {"five dollars and twenty cents", "$5.20"},
                        {"ten kilometers per hour", "10 km/h"},
                        {"one point five", "1.5"},
                        {"nine one one", "911"},
                        {"a dot b", "a.b"},
                        {"two thirds", "2/3"},
                        {"twenty first", "21st"},
                        {"second", "2nd"},
                        {"Zero", "Zero"},
                        {"ten quintillion dollars", "ten quintillion dollars"},
                        {"", ""}})
    EXPECT_EQ(normalize(r.in), r.out) << r.in;
  // With the flag set, the lone word is kept as a word and its capital survives; without it,
  // "second" becomes 2nd as in the table.
  EXPECT_EQ(normalize("Second", true), "Second");
}

TEST_F(NormalizerTest, OneExpressionWrittenToSpoken) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Several readings compete for the same digits. 1234 is expected as the pair reading "twelve
  // thirty four", although the cardinal parser on its own gives "one thousand two hundred and
  // thirty four", so the order in which classes are tried matters. The address "221 Baker St" is
  // left alone here and is expanded only by the sentence function.
  for (const Row& r :
       std::vector<Row>{{" $25 ", "twenty five dollars"},
                        {"Dr.", "doctor"},
                        {"2+2=4", "two plus two equals four"},
                        {"Chapter IV", "Chapter four"},
                        {"5 kg", "five kilograms"},
                        {"1999", "nineteen ninety nine"},
                        {"3:05", "three oh five"},
                        {"3/4", "three quarters"},
                        {"example.com", "example dot com"},
                        {"5-10", "five to ten"},
                        {"(555) 123-4567", "five five five, one two three, four five six seven"},
                        {"21st", "twenty first"},
                        {"3.14", "three point one four"},
                        {"1234", "twelve thirty four"},
                        {"12,345", "twelve thousand three hundred and forty five"},
                        {"221 Baker St", "221 Baker St"},
                        {"hello", "hello"}})
    EXPECT_EQ(tn_normalize(r.in), r.out) << r.in;
}

TEST_F(NormalizerTest, Pretokenization) {
  auto tokens = pretokenize("(twenty five)");
  // ASSERT guards the indexing below, which would run past the end if there were fewer tokens.
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0].text, "(");
  EXPECT_EQ(tokens[1].text, "twenty");
  EXPECT_EQ(tokens[2].text, "five");
  // The separator is the gap before a token, not after it: "five" has a space in front, while the
  // closing bracket follows directly and has none. This is what lets a sentence be put together
  // again with its spacing.
  EXPECT_EQ(tokens[2].separator, " ");
  EXPECT_EQ(tokens[3].text, ")");
  EXPECT_EQ(tokens[3].separator, "");
  auto apostrophe = pretokenize("don't");
  // The apostrophe is a token of its own, so "don't" splits into don, ' and t.
  ASSERT_EQ(apostrophe.size(), 3u);
  EXPECT_EQ(apostrophe[1].text, "'");
  EXPECT_EQ(pretokenize("...").size(), 3u);
}

TEST_F(NormalizerTest, SpokenSentences) {
  EXPECT_EQ(normalize_sentence_with_options("   \t ", 16, false, false), "");
  // Runs of spaces, tabs and newlines each collapse to one space, and text made only of them
  // becomes empty.
  EXPECT_EQ(normalize_sentence_with_options("hello   world\tagain\nnow", 16, false, false),
            "hello world again now");
  EXPECT_EQ(normalize_sentence_with_options("(twenty five)", 16, false, false), "(25)");
  // A space is put in after the exclamation mark but not after a dot, so names such as "hi.there"
  // stay in one piece.
  EXPECT_EQ(normalize_sentence_with_options("hi!there", 16, false, false), "hi! there");
  EXPECT_EQ(normalize_sentence_with_options("hi.there", 16, false, false), "hi.there");
  EXPECT_EQ(normalize_sentence_with_options("it costs twenty five dollars today", 16, false, false),
            "it costs $25 today");
  // The second argument limits how many words one conversion may cover. At 1, "twenty five" cannot
  // be taken together and gives 20 5.
  EXPECT_EQ(normalize_sentence_with_options("twenty five", 1, false, false), "20 5");
  EXPECT_EQ(normalize_sentence_with_options("second", 16, false, true), "second");
  EXPECT_EQ(normalize_sentence_with_options("second", 16, false, false), "2nd");
  // Without the joining flag a run of single digits is cut after four, giving 1234 and then 5.
  // With the flag set, as in the next check, 125 and 230 are written as one run, 125230.
  EXPECT_EQ(normalize_sentence_with_options("one two three four five", 16, false, false), "1234 5");
  EXPECT_EQ(normalize_sentence_with_options("flight one twenty five two thirty", 16, true, false),
            "flight 125230");
  EXPECT_EQ(normalize_sentence_with_options("mister smith", 16, false, false), "mr. smith");
}

// An amount whose cents no written amount can hold stays as spoken in a sentence: taking a
// shorter part of it ("five dollars and one") would write a different amount.
TEST_F(NormalizerTest, SpokenSentencesKeepUnwritableAmounts) {
  // The last two rows are the counterpart: cents below one hundred still join the dollars, padded
  // to two places, so one dollar and five cents is $1.05. The amount after "or" is converted on
  // its own.
  const std::pair<const char*, const char*> cases[] = {
      {"it costs five dollars and one hundred twenty cents",
       "it costs five dollars and one hundred twenty cents"},
      {"it costs five dollars one hundred cents today",
       "it costs five dollars one hundred cents today"},
      {"pay twenty dollars and two hundred and five cents now",
       "pay twenty dollars and two hundred and five cents now"},
      {"it costs five dollars and twenty cents", "it costs $5.20"},
      {"one dollar and five cents or two dollars", "$1.05 or $2"},
  };
  for (const auto& [spoken, written] : cases)
    EXPECT_EQ(normalize_sentence_with_options(spoken, 16, false, false), written) << spoken;
}

TEST_F(NormalizerTest, WrittenSentences) {
  EXPECT_EQ(tn_normalize_sentence_with_max_span("", 16), "");
  // The address is found inside the sentence, and the text around it, including the final period,
  // stays in place.
  EXPECT_EQ(tn_normalize_sentence_with_max_span("It costs $5 at 221 Baker St today.", 16),
            "It costs five dollars at two twenty one Baker Street today.");
  // Two backticks become one double quote, while two closing apostrophes are left as they are.
  EXPECT_EQ(tn_normalize_sentence_with_max_span("He said ``hi''", 16), "He said \"hi''");
  EXPECT_EQ(tn_normalize_sentence_with_max_span("Call 555-1234 now", 16),
            "Call five five five, one two three four now");
  // The word before a numeral decides its reading: VIII after a ruler's name is an ordinal, II
  // after "War" is a cardinal. The comma behind II is not part of the numeral.
  EXPECT_EQ(
      tn_normalize_sentence_with_max_span("Henry VIII outlived World War II, pages 10-20.", 16),
      "Henry the eighth outlived World War two, pages ten to twenty.");
  // "1999 we met Dr" has a number in front and an abbreviation that could also end a street name,
  // so this guards against reading it as an address.
  EXPECT_EQ(tn_normalize_sentence_with_max_span("In 1999 we met Dr. Smith.", 16),
            "In nineteen ninety nine we met doctor Smith.");
  EXPECT_EQ(tn_normalize_sentence_with_max_span("It costs $5, or $6. It weighs 5 kg.", 16),
            "It costs five dollars, or six dollars. It weighs five kilograms.");
  EXPECT_EQ(tn_normalize_sentence_with_max_span("R2D2 and #1", 16), "R two D two and hash one");
}

TEST_F(NormalizerTest, CustomRulesComeFirstForSpokenTextOnly) {
  custom_rules::add_rule("Twenty Five", "XXV");
  EXPECT_EQ(normalize("twenty five"), "XXV");
  // The extra spaces between the two words do not stop the rule from matching.
  EXPECT_EQ(normalize_sentence_with_options("about twenty   five apples", 16, false, false),
            "about XXV apples");
  // The written direction ignores the rule, so $5 is still read as an amount.
  custom_rules::add_rule("$5", "cheap");
  EXPECT_EQ(tn_normalize("$5"), "five dollars");
}
