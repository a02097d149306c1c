// Written German and how it is read aloud, through the built grammars.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "SpokenForm.h"

using textproc::testing::spokenForm;

// Checks German readings by running written text through spokenForm with the code "de" and
// comparing the result with the exact expected wording. One table holds mostly bare numbers,
// dates, times and amounts; the other holds sentences, where the surrounding words settle case,
// gender and whether a number is a year or a count. Each row stands alone, so neither test depends
// on order.
TEST(GermanGrammar, ReadsEveryClassAloud) {
  // A period after a digit has several readings: it groups thousands in 1.000.000, marks an
  // ordinal in "Der 3. Platz", and merely ends the sentence in "Es sind 3.", where it must
  // survive. Decimals are read digit by digit, so 3,14 ends in "eins vier", but 1,50 € splits into
  // euros and cents.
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
  // The written text is streamed into the failure message because all rows share this one
  // assertion.
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "de"), spoken) << written;
}

// Whole sentences as a native speaker reads them aloud.
TEST(GermanGrammar, ReadsSentencesAsSpoken) {
  // Endings follow the grammar of the sentence: "Am 3. Mai" gives "dritten" but "Der 3. Mai" gives
  // "dritte", and 1 becomes "einen Hund" after "habe" yet "ein Hund" after "sind". Context also
  // separates years from counts: 1492 after "Jahr" is read in hundreds, 1900 before "Menschen" in
  // thousands. A space between digit groups splits a phone number but joins 21 000 into one
  // number.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Die Firma verlor 3,5 Mio. € im Jahr.",
       "Die Firma verlor drei Komma fünf Millionen Euro im Jahr."},
      {"Es kostet 1 Million € mehr.", "Es kostet eine Million Euro mehr."},
      {"Rufen Sie 030 1234567 an.",
       "Rufen Sie null drei null, eins zwei drei vier fünf sechs sieben an."},
      {"Meine Nummer ist +49 171 2345678.",
       "Meine Nummer ist plus vier neun, eins sieben eins, zwei drei vier fünf sechs sieben acht."},
      {"Es hat -5 Grad.", "Es hat minus fünf Grad."},
      {"Am 3. Mai kam er.", "Am dritten Mai kam er."},
      {"Der 3. Mai war ein Freitag.", "Der dritte Mai war ein Freitag."},
      {"Er gewann in der 2. Runde.", "Er gewann in der zweiten Runde."},
      {"Im Garten sind 1 Hund und 1 Katze.", "Im Garten sind ein Hund und eine Katze."},
      {"Es ist 1 Uhr.", "Es ist ein Uhr."},
      {"1945 endete der Krieg.", "neunzehnhundertfünfundvierzig endete der Krieg."},
      {"Im Jahr 1492 kamen 1900 Menschen.",
       "Im Jahr vierzehnhundertzweiundneunzig kamen eintausendneunhundert Menschen."},
      {"Ludwig XIV. war König von Frankreich.", "Ludwig der Vierzehnte war König von Frankreich."},
      {"In den 1990er Jahren und in den 80er Jahren.",
       "In den neunzehnhundertneunziger Jahren und in den achtziger Jahren."},
      {"Nimm 3/4 Liter Milch.", "Nimm drei Viertel Liter Milch."},
      {"Es kamen 10-20 Gäste.", "Es kamen zehn bis zwanzig Gäste."},
      {"Es war 10:30:15 Uhr.", "Es war zehn Uhr dreißig und fünfzehn Sekunden."},
      {"Lies Teil II.", "Lies Teil zwei."},
      {"Das kostet 500 USD oder 20 CHF.", "Das kostet fünfhundert US-Dollar oder zwanzig Franken."},
      {"Es wiegt 3 t und hat 5 kW.", "Es wiegt drei Tonnen und hat fünf Kilowatt."},
      {"Das ist z. B. gut, d. h. sehr gut usw.",
       "Das ist zum Beispiel gut, das heißt sehr gut und so weiter."},
      {"Dr. Müller wohnt in Nr. 5.", "Doktor Müller wohnt in Nummer fünf."},
      {"Ich habe 1 Hund und 1 Katze.", "Ich habe einen Hund und eine Katze."},
      {"Er kam mit 1 Freund und sah 1 Kind.", "Er kam mit einem Freund und sah ein Kind."},
      {"In 1 Stunde sind es +5 Grad.", "In einer Stunde sind es plus fünf Grad."},
      {"Wir suchen 1 Nachbarn für 1 Jahr.", "Wir suchen einen Nachbarn für ein Jahr."},
      {"Sie hat 1 Kollegin und 1 Firma.", "Sie hat eine Kollegin und eine Firma."},
      {"Der Code 007 gilt für 21 000 Menschen.",
       "Der Code null null sieben gilt für einundzwanzigtausend Menschen."},
  };
  // The comparison is exact, so capitals and punctuation count too: the 1945 row expects a
  // lowercase first word.
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "de"), spoken) << written;
}
