// Written English and how it is read aloud, through the built grammars.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "SpokenForm.h"

using textproc::testing::spokenForm;

// The form of a number decides its reading. "1005 points" is a quantity, with "and" before the
// last part, while "In 1999" is a year read in pairs. 1,234,567 takes an "and" inside each
// three-digit group that has hundreds. The date's layout is kept: "January 5" gives "january
// fifth", "5 Jan" gives "the fifth of january", and 2024-03-09 is year, month, day. Minutes below
// ten get "oh", and 15:00 becomes "fifteen o'clock".
TEST(EnglishGrammar, ReadsEveryClassAloud) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"I have 23 apples.", "I have twenty three apples."},
      {"0", "zero"},
      {"1,234,567",
       "one million two hundred and thirty four thousand five hundred and sixty seven"},
      {"-42", "minus forty two"},
      {"It costs 1005 points", "It costs one thousand and five points"},
      {"2,000,000 people", "two million people"},
      {"3.14", "three point one four"},
      {"the 21st and 112th", "the twenty first and one hundred and twelfth"},
      {"$5.50", "five dollars fifty cents"},
      {"$1", "one dollar"},
      {"\u00A31.01", "one pound one penny"},
      {"\u20AC20", "twenty euros"},
      {"January 5, 2024", "january fifth twenty twenty four"},
      {"5 Jan 2024", "the fifth of january twenty twenty four"},
      {"2024-03-09", "march ninth twenty twenty four"},
      {"In 1999 we met", "In nineteen ninety nine we met"},
      {"10:30", "ten thirty"},
      {"9:05 pm", "nine oh five PM"},
      {"at 15:00.", "at fifteen o'clock."},
      {"10pm", "ten PM"},
      {"5 km", "five kilometers"},
      {"1 kg", "one kilogram"},
      {"2.5kg", "two point five kilograms"},
      {"50%", "fifty percent"},
      {"(555) 123-4567", "five five five, one two three, four five six seven"},
      {"+44 20 7946 0958", "plus four four, two zero, seven nine four six, zero nine five eight"},
      {"ann.lee@example.com", "ann dot lee at example dot com"},
      {"https://example.org/docs", "HTTPS colon slash slash example dot org slash docs"},
      {"www.my-site.com", "WWW dot my dash site dot com"},
      {"Hello, world!", "Hello, world!"},
  };
  // A mismatch is not fatal, so one run lists every failing row by its written form.
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "en"), spoken) << written;
}

// Whole sentences as a native speaker reads them aloud.
TEST(EnglishGrammar, ReadsSentencesAsSpoken) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"The company raised $3.5 million last year.",
       "The company raised three point five million dollars last year."},
      {"It lost $2 billion and €40m.", "It lost two billion dollars and forty million euros."},
      {"Call +1 (555) 123-4567 today.",
       "Call plus one, five five five, one two three, four five six seven today."},
      {"Send it to New York, NY 10001.", "Send it to New York, NY one zero zero zero one."},
      {"It was -5 degrees.", "It was minus five degrees."},
      {"Henry VIII had six wives.", "Henry the eighth had six wives."},
      {"It ended World War II.", "It ended World War two."},
      {"Music of the 1990s and the '80s.", "Music of the nineteen nineties and the eighties."},
      {"Add 1/2 cup and 2/3 of it.", "Add one half cup and two thirds of it."},
      {"It takes 5 1/2 hours.", "It takes five and a half hours."},
      {"Open 9-5 daily.", "Open nine to five daily."},
      {"The run took 1:02:03.", "The run took one hour two minutes and three seconds."},
      {"Dr. Smith met Mr. Jones at 10 Baker St.",
       "doctor Smith met mister Jones at ten Baker street"},
      {"Visit St. Louis, e.g. in May.", "Visit saint Louis, for example in May."},
      {"It costs 500 USD or C$20.", "It costs five hundred US dollars or twenty Canadian dollars."},
      {"It uses 5 kWh at 220 V and 50 Hz.",
       "It uses five kilowatt hours at two hundred and twenty volts and fifty hertz."},
      {"Apples, pears, etc. are fine, etc.", "Apples, pears, et cetera are fine, et cetera."},
      {"Henry V and Elizabeth II met; John I think not.",
       "Henry the fifth and Elizabeth the second met; John I think not."},
      {"Malcolm X read Part iii of Rocky IV.", "Malcolm X read Part three of Rocky four."},
      {"From 1990-2000 and 2010-15 it grew by 10-20.",
       "From nineteen ninety to two thousand and twenty ten to fifteen it grew by ten to twenty."},
      {"Add 1½ cups and ¾ of it.", "Add one and a half cups and three quarters of it."},
      {"It rose to +5 degrees.", "It rose to plus five degrees."},
      {"Agent 007 has PIN 0042.", "Agent zero zero seven has PIN zero zero four two."},
  };
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "en"), spoken) << written;
}

// The grammars and the rule-based sentence normalizer give the same reading wherever both
// handle a form.
TEST(EnglishGrammar, ReadsAsTheRuleBasedNormalizer) {
  // One expected text serves both implementations, so a reading changed in the grammars has to
  // change in the rules as well. Many rows mix several forms in one sentence, which also tests the
  // borders between them: in "$5. It rose" the stop ends the sentence and is not taken for a
  // decimal point.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Henry VIII and Louis XIV outlived Rocky II.",
       "Henry the eighth and Louis the fourteenth outlived Rocky two."},
      {"It ended World War II; read Chapter IV and Part iii.",
       "It ended World War two; read Chapter four and Part three."},
      {"Pages 10-20 from 1990-2000, and 3-2.",
       "Pages ten to twenty from nineteen ninety to two thousand, and three to two."},
      {"Music of the 1990s and the '80s.", "Music of the nineteen nineties and the eighties."},
      {"Add 1/2 cup and 2/3 of it; it takes 5 1/2 hours.",
       "Add one half cup and two thirds of it; it takes five and a half hours."},
      {"Call (555) 123-4567 today.",
       "Call five five five, one two three, four five six seven today."},
      {"It costs $5. It rose to +5 degrees, then -5 degrees.",
       "It costs five dollars. It rose to plus five degrees, then minus five degrees."},
      {"We met Dr. Smith in 1999.", "We met doctor Smith in nineteen ninety nine."},
  };
  for (const auto& [written, spoken] : cases) {
    EXPECT_EQ(spokenForm(written, "en"), spoken) << written;
    // Returns a C string that the caller has to give back through nemo_free_string.
    char* rules = nemo_tn_normalize_sentence(written);
    // Fatal, because building a std::string from a null pointer is undefined; the remaining rows
    // are then skipped.
    ASSERT_NE(rules, nullptr);
    // Not fatal, so a wrong reading still reaches the release below.
    EXPECT_EQ(std::string(rules), spoken) << written;
    nemo_free_string(rules);
  }
}
