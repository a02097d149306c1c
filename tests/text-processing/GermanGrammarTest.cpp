// Written German and how it is read aloud, through the built grammars.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "SpokenForm.h"

using textproc::testing::spokenForm;

TEST(GermanGrammar, ReadsEveryClassAloud) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Ich habe 21 \u00C4pfel.", "Ich habe einundzwanzig \u00C4pfel."},
      {"1234", "eintausendzweihundertvierunddrei\u00DFig"},
      {"101", "einhunderteins"},
      {"1.000.000", "eine Million"},
      {"2.500.301", "zwei Millionen f\u00FCnfhunderttausenddreihunderteins"},
      {"-7", "minus sieben"},
      {"3,14", "drei Komma eins vier"},
      {"Der 3. Platz", "Der dritte Platz"},
      {"Es sind 3.", "Es sind drei."},
      {"5 \u20AC", "f\u00FCnf Euro"},
      {"1,50 \u20AC", "ein Euro f\u00FCnfzig Cent"},
      {"$21", "einundzwanzig Dollar"},
      {"am 1. Januar 2024", "am ersten Januar zweitausendvierundzwanzig"},
      {"3. Mai", "dritter Mai"},
      {"24.12.1999", "vierundzwanzigster Dezember neunzehnhundertneunundneunzig"},
      {"2024-01-05", "f\u00FCnfter Januar zweitausendvierundzwanzig"},
      {"14:30 Uhr", "vierzehn Uhr drei\u00DFig"},
      {"7:05", "sieben Uhr f\u00FCnf"},
      {"1:00", "ein Uhr"},
      {"50 %", "f\u00FCnfzig Prozent"},
      {"1 h", "eine Stunde"},
      {"Hallo, Welt!", "Hallo, Welt!"},
  };
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "de"), spoken) << written;
}
