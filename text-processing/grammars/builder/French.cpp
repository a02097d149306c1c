/*
 * Builds the French text normalization grammars: a classifier that turns written numbers, money,
 * dates, times, telephone numbers, ordinals and abbreviations into tagged tokens, and a verbalizer
 * that turns the tokens into words. The spelling helpers take their base words from tables and
 * join them by the French rules for hyphens, "et", gender and the plural s. Their results become
 * the number readings, which most of the classes share. Each class is added with a cost, and
 * overlapping readings compete on it. The collected cores, phrases and verbalizer bodies are
 * joined into two grammars at the end, so every class has to be added before that.
 */
#include "Classes.h"
#include "Languages.h"

namespace textproc::grammars {
namespace {

// The table must hold the words for 0 to 16, the tens from 20 to 60, 100 and 1000, because at()
// throws on a missing key. Everything else below a million is composed from these.
struct FrenchWords {
  std::map<long, std::string> w;
  std::vector<std::string> million, billion;  // singular, plural

  std::string below20(int n, bool fem) const {
    // One is the sole number here with a feminine form. The flag has to be passed down to this
    // point so that 21, 61 or 81 can also end in "une".
    if (n == 1) return fem ? "une" : w.at(1);
    if (n <= 16) return w.at(n);
    // 17 to 19 are built from ten and a unit: 18 gives "dix-huit".
    return w.at(10) + "-" + w.at(n - 10);
  }
  // Traditional spelling: hyphens below one hundred except around "et"; "vingt" and "cent"
  // take a plural s only when multiplied and ending the number.
  std::string below100(int n, bool fem, bool final) const {
    // Zero also lands here and gives the table's word for 0, unlike below1000, which gives an
    // empty string for it.
    if (n < 20) return below20(n, fem);
    if (n < 70) {
      const int u = n % 10;
      const std::string tens = w.at(n - u);
      if (u == 0) return tens;
      // A unit of one is joined by "et" without hyphens, as in "vingt et une" for a feminine 21.
      // Other units have no gender and come straight from the table: 45 is "quarante-cinq".
      return u == 1 ? tens + " et " + below20(1, fem) : tens + "-" + w.at(u);
    }
    // The seventies count on from sixty, so n - 60 runs from 10 to 19: 75 is "soixante-quinze" and
    // 77 "soixante-dix-sept". 71 is apart because it takes "et".
    if (n < 80) return n == 71 ? w.at(60) + " et onze" : w.at(60) + "-" + below20(n - 60, fem);
    // The s depends on final: 80 alone is "quatre-vingts", but before "mille" it is
    // "quatre-vingt".
    if (n == 80) return w.at(4) + "-" + w.at(20) + (final ? "s" : "");
    // The nineties count on from eighty, so 81 to 99 pass 1 to 19 to below20: 81 is
    // "quatre-vingt-un", without "et", and 95 is "quatre-vingt-quinze".
    return w.at(4) + "-" + w.at(20) + "-" + below20(n - 80, fem);
  }
  // Returns an empty string for 0, so callers that can meet zero must supply its word themselves.
  // 280 with final set gives "deux cent quatre-vingts": the remainder takes the s away from "cent"
  // and carries its own.
  std::string below1000(int n, bool fem, bool final) const {
    const int h = n / 100, r = n % 100;
    std::string s;
    // One hundred is plain "cent", with no "un" before it and no plural s.
    if (h == 1) s = w.at(100);
    if (h > 1) s = w.at(h) + " " + w.at(100) + (r == 0 && final ? "s" : "");
    if (!r) return s;
    return (s.empty() ? "" : s + " ") + below100(r, fem, final);
  }
  // The functions capture this, so the FrenchWords object must outlive every use of the result and
  // must not be moved. million and billion must be filled before the last two functions are
  // called, since these index them.
  ScaleSpelling spelling(bool fem) const {
    ScaleSpelling s;
    s.alone = [this, fem](int n) { return below1000(n, fem, true); };
    // The leading space separates this group from the scale word before it, for example "mille"
    // and " cinq".
    s.afterScale = [this, fem](int n) { return " " + below1000(n, fem, true); };
    // Here final is false because "mille" is a numeral that continues the number: 80 000 is
    // "quatre-vingt mille". The gender is fixed too, so 21 000 stays "vingt et un mille" even in
    // the feminine reading.
    s.thousands = [this](int n) {
      return n == 1 ? w.at(1000) : below1000(n, false, false) + " " + w.at(1000);
    };
    // "million" is a noun, so a multiplied "vingt" or "cent" before it keeps its s: 80 gives
    // "quatre-vingts millions". One takes the singular at index 0, larger counts the plural at
    // index 1.
    s.millions = [this](int n) {
      return n == 1 ? w.at(1) + " " + million[0] : below1000(n, false, true) + " " + million[1];
    };
    s.billions = [this](int n) {
      return n == 1 ? w.at(1) + " " + billion[0] : below1000(n, false, true) + " " + billion[1];
    };
    s.zero = w.at(0);
    return s;
  }
};

// The size test must come first: with a shorter s the unsigned subtraction would wrap round and
// compare would throw.
bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

LanguageGrammars buildFrench(const Tables& tables) {
  FrenchWords fr{numberWords(tables, "numbers.tsv"), {}, {}};
  // A row whose first column is not exactly "1000000" goes to billion, and a later row of the same
  // kind replaces the earlier one.
  for (const auto& row : tables.read("scales.tsv", 3)) {
    (row[0] == "1000000" ? fr.million : fr.billion) = {row[1], row[2]};
  }
  NumberReadings r;
  r.cardinal = cardinalFromDigits(fr.spelling(false));
  r.masculine = r.cardinal;
  r.feminine = cardinalFromDigits(fr.spelling(true));
  std::map<int, std::string> digitWords;
  for (int d = 0; d <= 9; ++d) digitWords[d] = fr.w.at(d);
  // Decimals are read as a number of up to three digits after any leading zeros: "05" is "zéro
  // cinq" and "25" is "vingt-cinq". The digit-by-digit reading costs 1.0 more, so it serves what
  // the other cannot take, such as "1234" or "00".
  r.fraction = weighted(digitByDigit(digitWords), 1.0f) |
               (star(cross("0", fr.w.at(0) + " ")) +
                numberMap(1, 999, [&](int n) { return fr.below1000(n, false, true); }));
  r.minus = "moins";
  r.plus = "plus";
  r.point = "virgule";
  r.decimalSeparator = ",";
  // Runs after the readings and signs above are set and before any class is built from r. The
  // separators are space, no-break space, narrow no-break space and full stop; the comma is
  // already taken by the decimals.
  completeReadings(r, {" ", "\u00A0", "\u202F", "."});

  LanguageGrammarsParts parts;
  // The second argument is a cost, so a lower number wins when two classes accept the same text.
  parts.add(cardinalClass(r), cost::kClass);
  parts.add(decimalClass(r), 0.9f);
  parts.add(moneyClass(r, tables.read("currencies.tsv", 4), false), 0.8f);
  parts.add(measureClass(r, tables.read("units.tsv", 4)), 0.8f);
  // "3,5 millions €", "2 Md$": trois virgule cinq millions d'euros, deux milliards de dollars.
  parts.add(scaledMoneyClass(r, r.cardinal, tables.read("currencies.tsv", 4),
                             {tables.read("money_scales.tsv", 3), "de", true, false}),
            0.75f);
  // Telephone numbers are said in pairs: "01 23 45 67 89" is zéro un, vingt-trois, quarante-cinq,
  // soixante-sept, quatre-vingt-neuf; "+33 1 23 45 67 89" starts with plus trente-trois, un.
  {
    const Fst d = digit();
    // Every separator is rewritten as a hyphen, so the verbalizer meets a single form:
    // "01.23.45.67.89" becomes "01-23-45-67-89".
    const Fst sep = cross(" ", "-") | cross(".", "-") | acceptor("-");
    const Fst national = acceptor("0") + d + repeat(sep + d + d, 4, 4);
    // The country code must be followed by a space. A "(0)" is dropped only when the next digit
    // follows it directly, as in "+33 (0)1 23 45 67 89".
    const Fst international = acceptor("+") + repeat(d, 2, 3) + cross(" ", "-") +
                              optional(remove("(0)")) + d + repeat(sep + d + d, 4, 4);
    std::map<int, std::string> digitWords;
    for (int k = 0; k <= 9; ++k) digitWords[k] = fr.w.at(k);
    // A pair with a leading zero keeps it aloud: "05" is "zéro cinq", where a plain number would
    // lose the zero.
    const Fst pair =
        paddedNumberMap(2, 0, 9, [&](int n) { return fr.w.at(0) + " " + fr.w.at(n); }) |
        numberMap(10, 99, [&](int n) { return fr.below100(n, false, true); });
    const Fst single = numberMap(0, 9, [&](int n) { return fr.w.at(n); });
    // pair takes exactly two digits and single one, so a three-digit country code is left to the
    // dearer digitGroup.
    const Fst group = pair | single | weighted(digitGroup(digitWords), 1.0f);
    parts.add(telephoneClass(national | international, group, "plus"), 0.85f);
    parts.add({zeroLedCode(), nothing()}, 0.9f);
  }
  const Fst sp = spaces();

  // ordinals: "1er", "1re", "1ère", "2e", "2ème", "21e", "2nd", "2de", "3es"
  const Table endings = tables.read("ordinal_endings.tsv");
  // Only the first matching row is applied, so the order of the table matters. A row turning
  // "neuf" into "neuv" makes 19 "dix-neuvième". The number is spelled with final set, so 80
  // arrives as "quatre-vingts" and its s can go only through a row.
  auto ordinalWords = [&](int n) {
    std::string s = fr.below1000(n, false, true);
    for (const auto& row : endings) {
      if (endsWith(s, row[0])) {
        s = s.substr(0, s.size() - row[0].size()) + row[1];
        break;
      }
    }
    return s + "i\u00E8me";
  };
  // The ending is turned into a gender value that picks the spoken form later. From 2 upwards
  // "masc" stands for both genders, since "deuxième" does not change; "second" and "seconde" are
  // carried as values of the same field.
  const Fst ordinalIn =
      (field("integer", acceptor("1")) +
       ((remove("er") + field("gender", insert("masc"))) |
        ((remove("re") | remove("\u00E8re")) + field("gender", insert("fem"))))) |
      (field("integer", numberMap(2, 999, [](int n) { return std::to_string(n); })) +
       (remove("e") | remove("\u00E8me") | remove("eme")) + field("gender", insert("masc"))) |
      (field("integer", numberMap(2, 999, [](int n) { return std::to_string(n); })) +
       (remove("es") | remove("\u00E8mes") | remove("emes")) + field("gender", insert("plural"))) |
      // "2nd", "2nde", "2de": second, seconde
      (field("integer", acceptor("2")) +
       ((remove("nd") + field("gender", insert("second"))) |
        ((remove("nde") | remove("de")) + field("gender", insert("seconde")))));
  // The integer ranges keep the branches apart: "masc" occurs with 1 and with 2 to 999, but 1
  // gives "premier" and 21 gives "vingt et unième".
  const Fst ordinalOut =
      (vfield("integer", cross("1", "premier")) + sp + vfield("gender", remove("masc"))) |
      (vfield("integer", cross("1", "premi\u00E8re")) + sp + vfield("gender", remove("fem"))) |
      (vfield("integer", numberMap(2, 999, ordinalWords)) + sp + vfield("gender", remove("masc"))) |
      (vfield("integer", numberMap(2, 999, [&](int n) { return ordinalWords(n) + "s"; })) + sp +
       vfield("gender", remove("plural"))) |
      (vfield("integer", cross("2", "second")) + sp + vfield("gender", remove("second"))) |
      (vfield("integer", cross("2", "seconde")) + sp + vfield("gender", remove("seconde")));
  parts.add({token("ordinal", ordinalIn), vclass("ordinal", ordinalOut)}, 0.9f);

  // Numbers ending in one agree with a feminine noun: "1 femme" une femme, "21 minutes" vingt et
  // une minutes.
  const Fst femNouns = wordsEndingIn(column(tables.read("feminine_endings.tsv", 1)),
                                     column(tables.read("feminine_nouns.tsv", 1)),
                                     column(tables.read("masculine_nouns.tsv", 1)));
  parts.addPhrase(agreeingCardinal(r, "fem", femNouns, r.feminine, countsNotYears(r)), 2.2f);
  parts.addPhrase(agreeingCardinal(groupedOnly(r), "fem", femNouns, r.feminine, r.domain), 2.2f);

  // dates: "05/01/2024", "2024-01-05"
  Fst monthNumber = nothing();
  for (const auto& row : tables.read("months.tsv")) {
    const int n = std::stoi(row[0]);
    monthNumber = monthNumber | cross(std::to_string(n), row[1]);
    if (n < 10) monthNumber = monthNumber | cross("0" + std::to_string(n), row[1]);
  }
  // Both spellings of a small day come out without the zero, so dayWords needs just 1 to 31. The
  // day is not checked against the month.
  const Fst dayNumber = numberMap(1, 31, [](int n) { return std::to_string(n); }) |
                        paddedNumberMap(2, 1, 9, [](int n) { return std::to_string(n); });
  const Fst year = field("year", numberMap(1000, 2099, [](int n) { return std::to_string(n); }));
  // Both separators must be the same. With slashes or full stops the day comes first, with hyphens
  // the year.
  const Fst dateIn =
      (field("day", dayNumber) + remove("/") + field("month", monthNumber) + remove("/") + year) |
      (field("day", dayNumber) + remove(".") + field("month", monthNumber) + remove(".") + year) |
      (year + remove("-") + field("month", monthNumber) + remove("-") + field("day", dayNumber));
  // The first of the month is an ordinal, "premier"; the other days are cardinals.
  const Fst dayWords =
      cross("1", "premier") | numberMap(2, 31, [&](int n) { return fr.below100(n, false, true); });
  const Fst dateOut =
      vfield("day", dayWords) + sp + insert(" ") + vfield("month", plus(anyByteExcept("\" "))) +
      sp + insert(" ") +
      vfield("year", numberMap(1000, 2099, [&](int n) {
               // 2024 is "deux mille vingt-quatre" and 1985 "mille neuf cent quatre-vingt-cinq".
               // For 1000 and 2000 the remainder is 0, and the test keeps a stray space off the
               // end.
               return (n < 2000 ? fr.w.at(1000) : fr.w.at(2) + " " + fr.w.at(1000)) +
                      (n % 1000 ? " " + fr.below1000(n % 1000, false, true) : std::string());
             }));
  parts.add({token("date", dateIn), vclass("date", dateOut)}, 0.8f);

  // times: "14h30", "14 h 30", "14:30", "9h"
  const Fst hoursIn = numberMap(0, 24, [](int n) { return std::to_string(n); }) |
                      paddedNumberMap(2, 0, 9, [](int n) { return std::to_string(n); });
  const Fst minutesIn = paddedNumberMap(2, 0, 59, [](int n) { return std::to_string(n); });
  const Fst hSign = remove("h") | remove(" h ") | remove(" h");
  // A colon counts only with two minute digits after it; an hour without minutes needs the "h".
  const Fst timeIn = (field("hours", hoursIn) + (remove(":") | remove("h") | remove(" h ")) +
                      field("minutes", minutesIn)) |
                     (field("hours", hoursIn) + hSign);
  // "heure" is feminine, so 1 is "une heure" and 21 "vingt et une heures". Zero takes the
  // singular.
  const Fst hourWords = numberMap(0, 24, [&](int n) {
    return (n == 0 ? fr.w.at(0) : fr.below100(n, true, true)) + (n <= 1 ? " heure" : " heures");
  });
  // Minutes of 0 are silent: "14:00" is "quatorze heures". Other minutes bring their own leading
  // space, so nothing trails after the hour.
  const Fst timeOut = vfield("hours", hourWords) +
                      optional(sp + vfield("minutes", cross("0", "") | numberMap(1, 59, [&](int n) {
                                                        return " " + fr.below100(n, true, true);
                                                      })));
  parts.add({token("time", timeIn), vclass("time", timeOut)}, 0.8f);

  // ranges "10-20" dix à vingt; fractions "3/4" trois quarts; times with seconds.
  parts.add(rangeClass(r, "\u00E0"), 0.88f);
  {
    const auto decades = decadeClasses(r, {"années", "Années", "les", "Les"});
    parts.add(decades.alone, 0.8f);
    parts.addPhrase(decades.afterWord, 2.1f);
  }
  parts.add(fractionClass(r, r.cardinal, tables.read("fractions.tsv", 3)), 0.85f);
  // With seconds, the units are named and zero is spoken: "14:05:01" is "quatorze heures cinq
  // minutes et une seconde". minutesIn also serves the seconds, as both run from 00 to 59.
  parts.add(
      {token("time", field("hours", hoursIn) + remove(":") + field("minutes", minutesIn) +
                         remove(":") + field("seconds", minutesIn)),
       vclass("time", vfield("hours", hourWords) + sp + insert(" ") +
                          vfield("minutes", numberMap(0, 59,
                                                      [&](int n) {
                                                        return fr.below100(n, true, true) +
                                                               (n <= 1 ? " minute" : " minutes");
                                                      })) +
                          sp + insert(" et ") +
                          vfield("seconds", numberMap(0, 59,
                                                      [&](int n) {
                                                        return fr.below100(n, true, true) +
                                                               (n <= 1 ? " seconde" : " secondes");
                                                      })))},
      0.8f);

  // Roman numerals: centuries and other ordinals with their ending ("XIXe siècle" dix-neuvième
  // siècle, "Ier" premier), rulers and other numbers as cardinals ("Louis XIV" Louis quatorze,
  // "François Ier" François premier).
  {
    const Fst roman = romanToDigits(1, 39);
    // "XIXe" becomes integer 19 with "masc", the same token as "19e", so the ordinal verbalizer
    // above speaks it and none is added here. The composition leaves out 1, which takes "er" or
    // "re" instead.
    parts.add(
        {token("ordinal",
               (field("integer",
                      compose(roman, numberMap(2, 50, [](int n) { return std::to_string(n); }))) +
                (remove("e") | remove("\u00E8me") | remove("eme")) +
                field("gender", insert("masc"))) |
                   (field("integer", cross("I", "1")) +
                    ((remove("er") + field("gender", insert("masc"))) |
                     (remove("re") + field("gender", insert("fem")))))),
         nothing()},
        0.9f);
    // byteRange works on single bytes and "É" takes two in UTF-8, so it needs its own acceptor.
    const Fst capitalized = (byteRange('A', 'Z') | acceptor("\u00C9")) + star(latinLetter());
    // Starts at 2, so a lone "I" after a capitalized word is not read as a number by this phrase.
    parts.addPhrase({nameToken(capitalized) + remove(" ") +
                         token("cardinal", field("integer", romanToDigits(2, 39))),
                     nothing()},
                    2.3f);
  }

  // Titles and abbreviations.
  const auto abbreviated = abbreviations(tables.read("abbreviations.tsv"));
  parts.addPhrase({abbreviated.anywhere, nothing()}, 1.4f);
  // The union keeps what nonFinal already holds.
  parts.nonFinal = parts.nonFinal | weighted(abbreviated.inside, 1.3f);
  // "M." is Monsieur before a name (elsewhere it may be an initial).
  parts.addPhrase({nameToken(cross("M.", "Monsieur")) + remove(" ") +
                       nameToken((byteRange('A', 'Z') | acceptor("\u00C9")) + star(latinLetter())),
                   nothing()},
                  2.4f);

  LanguageGrammars g;
  // Reads the collected parts, so a class added below this line would have no effect.
  g.classify = spacedSentence(parts.cores, parts.nonFinal, parts.phrases);
  g.verbalize = verbalizer(parts.bodies);
  return g;
}

}  // namespace textproc::grammars
