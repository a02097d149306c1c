// Written French and how it is read aloud, through the built grammars.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "SpokenForm.h"

using textproc::testing::spokenForm;

// Checks French readings against two tables of written and spoken pairs, each pair passed through
// spokenForm with the code "fr" and compared with the exact expected text. The first test uses
// short inputs to pin down one number, ordinal, money, date or time form at a time. The second
// uses sentences, where neighbouring words decide gender, unit or reading. The tests share no
// state, so rows can be added or reordered freely.
TEST(FrenchGrammar, ReadsEveryClassAloud) {
  // The plural s of "quatre-vingts" and "deux cents" stays only when nothing numeric follows: 80
  // keeps it, while 81 and 80 000 lose it. Dates are day first, so 05/01/2024 is the fifth of
  // January. The last row has no number and must come back unchanged, including the space before
  // the question mark.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"J'ai 21 ans.", "J'ai vingt et un ans."},
      {"71", "soixante et onze"},
      {"80", "quatre-vingts"},
      {"81", "quatre-vingt-un"},
      {"99", "quatre-vingt-dix-neuf"},
      {"200", "deux cents"},
      {"201", "deux cent un"},
      {"80 000", "quatre-vingt mille"},
      {"2 000 000", "deux millions"},
      {"-5", "moins cinq"},
      {"3,14", "trois virgule quatorze"},
      {"le 1er mai", "le premier mai"},
      {"la 1re fois", "la premi\u00E8re fois"},
      {"le 21e si\u00E8cle", "le vingt et uni\u00E8me si\u00E8cle"},
      {"la 5e", "la cinqui\u00E8me"},
      {"21 \u20AC", "vingt et un euros"},
      {"1 \u00A3", "une livre"},
      {"3,50 \u20AC", "trois euros cinquante centimes"},
      {"05/01/2024", "cinq janvier deux mille vingt-quatre"},
      {"14h30", "quatorze heures trente"},
      {"1h05", "une heure cinq"},
      {"9h", "neuf heures"},
      {"50 %", "cinquante pour cent"},
      {"Bonjour, \u00E7a va ?", "Bonjour, \u00E7a va ?"},
  };
  // EXPECT_EQ does not stop the test, so one run reports every failing row, labelled with its
  // written text.
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "fr"), spoken) << written;
}

// Whole sentences as a native speaker reads them aloud.
TEST(FrenchGrammar, ReadsSentencesAsSpoken) {
  // A final 1 agrees with the noun after it: 31 ans gives "trente et un", 41 questions "quarante
  // et une". A hyphen is "à" between two numbers but "moins" before a single one. Leading zeros
  // are spoken, as in 01 and 007.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Le projet coûte 3,5 millions €.", "Le projet coûte trois virgule cinq millions d'euros."},
      {"Appelez le 01 23 45 67 89.",
       "Appelez le zéro un, vingt-trois, quarante-cinq, soixante-sept, quatre-vingt-neuf."},
      {"Mon numéro est le +33 6 12 34 56 78.",
       "Mon numéro est le plus trente-trois, six, douze, trente-quatre, cinquante-six, "
       "soixante-dix-huit."},
      {"Il fait -4 degrés.", "Il fait moins quatre degrés."},
      {"Il y a 1 femme et 1 homme.", "Il y a une femme et un homme."},
      {"Attendez 21 minutes.", "Attendez vingt et une minutes."},
      {"Il a 31 ans et 41 questions.", "Il a trente et un ans et quarante et une questions."},
      {"Louis XIV et François Ier régnaient.", "Louis quatorze et François premier régnaient."},
      {"Le XIXe siècle et la 1re fois.", "Le dix-neuvième siècle et la première fois."},
      {"Ajoutez 3/4 de tasse.", "Ajoutez trois quarts de tasse."},
      {"De 10-20 invités.", "De dix à vingt invités."},
      {"Il est 10:30:15.", "Il est dix heures trente minutes et quinze secondes."},
      {"Cela coûte 500 USD.", "Cela coûte cinq cents dollars américains."},
      {"Un disque de 2 To et 5 kWh.", "Un disque de deux téraoctets et cinq kilowattheures."},
      {"M. Dupont et Mme Martin, p. ex. au n° 5.",
       "Monsieur Dupont et Madame Martin, par exemple au numéro cinq."},
      {"La musique des années 80's et des années '90.",
       "La musique des années quatre-vingts et des années quatre-vingt-dix."},
      {"Il fait +5 degrés.", "Il fait plus cinq degrés."},
      {"Ajoutez ¼ de litre.", "Ajoutez un quart de litre."},
      {"Il y a 1 vache et 21 plantes.", "Il y a une vache et vingt et une plantes."},
      {"Le 2nd jour et la 2de fois, les 3es places, code 007.",
       "Le second jour et la seconde fois, les troisièmes places, code zéro zéro sept."},
  };
  for (const auto& [written, spoken] : cases)
    EXPECT_EQ(spokenForm(written, "fr"), spoken) << written;
}
