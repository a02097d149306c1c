/*
 * Builds the German text normalization grammars: a classifier that tags written numbers, dates,
 * times, ordinals and the like, and a verbalizer that speaks the tags. The spelling helpers
 * compose closed-up number words from tables, with the form of a final one chosen by an Ending,
 * and derive ordinal stems from them. Much of the rest settles agreement: the word before an
 * ordinal or the noun after a "1" selects the ending, and costs decide between overlapping
 * phrases. Some classes add no verbalizer of their own and rely on one added for the same token
 * elsewhere. The parts are joined into the two grammars last.
 */
#include "Classes.h"
#include "Languages.h"

namespace textproc::grammars {
namespace {

// How a number ending in one is said: on its own ("eins"), before a masculine or neuter noun
// ("ein"), before a feminine noun ("eine").
enum class Ending { alone, masculine, feminine };

// The table must hold 0 to 19, the tens from 20 to 90, 100 and 1000, because at() throws on a
// missing key.
struct GermanWords {
  std::map<long, std::string> w;
  std::vector<std::string> million, billion;  // singular, plural

  // "ein" and "eine" are fixed here; only the form used on its own, "eins", comes from the table.
  std::string one(Ending e) const {
    return e == Ending::alone ? w.at(1) : e == Ending::masculine ? "ein" : "eine";
  }
  // Numbers below a million are written as one word.
  std::string below100(int n, Ending e) const {
    // The ending matters only when the last two digits are 01, so a feminine 21 stays
    // "einundzwanzig" while a feminine 101 ends in "eine".
    if (n == 1) return one(e);
    if (n < 20) return w.at(n);
    const int u = n % 10;
    // The unit comes before the ten: 45 is "fünf" + "und" + "vierzig". A unit of one is "ein"
    // here, never "eins".
    return u ? (u == 1 ? std::string("ein") : w.at(u)) + "und" + w.at(n - u) : w.at(n);
  }
  // Returns an empty string for 0, so a caller that can meet zero must supply its word itself. One
  // hundred is said in full, "einhundert", and the ending passes on to the remainder.
  std::string below1000(int n, Ending e) const {
    const int h = n / 100, r = n % 100;
    std::string s = h ? (h == 1 ? std::string("ein") : w.at(h)) + w.at(100) : "";
    return r ? s + below100(r, e) : s;
  }
  // The functions capture this, so the GermanWords object must outlive every use of the result and
  // must not be moved. million and billion must be filled before the last two are called.
  ScaleSpelling spelling(Ending e) const {
    ScaleSpelling s;
    s.alone = [this, e](int n) { return below1000(n, e); };
    // No leading space, because the group is written onto the thousands: "eintausend" and "fünf"
    // make "eintausendfünf".
    s.afterScale = [this, e](int n) { return below1000(n, e); };
    // The masculine form gives the "ein" that compounds need: 1 is "eintausend" and 101
    // "einhunderteintausend". "eins" would be wrong inside the word.
    s.thousands = [this](int n) { return below1000(n, Ending::masculine) + w.at(1000); };
    // "Million" is a feminine noun written apart, so 1 is "eine Million" and 101 "einhunderteine
    // Millionen".
    s.millions = [this](int n) {
      return n == 1 ? "eine " + million[0] : below1000(n, Ending::feminine) + " " + million[1];
    };
    s.billions = [this](int n) {
      return n == 1 ? "eine " + billion[0] : below1000(n, Ending::feminine) + " " + billion[1];
    };
    s.zero = w.at(0);
    return s;
  }
  // The ordinal stem ("dritt", "zwanzigst"), to which the case ending is added.
  std::string ordinalStem(int n, const std::map<std::string, std::string>& irregular) const {
    // Spelled in the form used alone, so the irregular endings are matched against words in
    // "eins", not "ein" or "eine".
    const std::string word = below1000(n, Ending::alone);
    const int r = n % 100;
    // The map is walked in alphabetical order of the endings, and the first that fits is taken.
    // This applies only when the last two digits are 1 to 19: 103 ends in "drei" and can become
    // "einhundertdritt", while 23 takes the regular "st".
    for (const auto& [end, stem] : irregular) {
      if (r > 0 && r < 20 && word.size() >= end.size() &&
          word.compare(word.size() - end.size(), end.size(), end) == 0) {
        return word.substr(0, word.size() - end.size()) + stem;
      }
    }
    // The last two digits decide: 4 and 113 take "t", while 20, 23 and 100 take "st".
    return word + (r > 0 && r < 20 ? "t" : "st");
  }
};

}  // namespace

LanguageGrammars buildGerman(const Tables& tables) {
  GermanWords de{numberWords(tables, "numbers.tsv"), {}, {}};
  // Must run before the readings are made, since the spelling functions index these vectors. A row
  // whose first column is not exactly "1000000" goes to billion.
  for (const auto& row : tables.read("scales.tsv", 3)) {
    (row[0] == "1000000" ? de.million : de.billion) = {row[1], row[2]};
  }
  NumberReadings r;
  // The three readings differ only in a final one, "eins", "ein" or "eine", and each class below
  // picks the one its noun needs.
  r.cardinal = cardinalFromDigits(de.spelling(Ending::alone));
  r.masculine = cardinalFromDigits(de.spelling(Ending::masculine));
  r.feminine = cardinalFromDigits(de.spelling(Ending::feminine));
  std::map<int, std::string> digitWords;
  for (int d = 0; d <= 9; ++d) digitWords[d] = de.w.at(d);
  // Decimals are read digit by digit: "3,14" is "drei Komma eins vier".
  r.fraction = digitByDigit(digitWords);
  r.minus = "minus";
  r.plus = "plus";
  r.point = "Komma";
  r.decimalSeparator = ",";
  // Thousands grouped by a full stop or, as the norms recommend, by a space: "21 000".
  completeReadings(r, {".", " ", "\u00A0", "\u202F"});

  LanguageGrammarsParts parts;
  parts.add(cardinalClass(r), cost::kClass);
  parts.add(decimalClass(r), 0.9f);
  parts.add(moneyClass(r, tables.read("currencies.tsv", 4), true), 0.8f);
  parts.add(measureClass(r, tables.read("units.tsv", 4)), 0.8f);
  // "3,5 Mio. €", "€ 2 Milliarden": eine Million, zwei Milliarden Euro.
  parts.add(scaledMoneyClass(r, r.feminine, tables.read("currencies.tsv", 4),
                             {tables.read("money_scales.tsv", 3), "", false, true}),
            0.75f);
  // Telephone numbers, digit by digit in their groups: "030 1234567", "0171/1234567",
  // "+49 30 12345678".
  {
    const Fst d = digit();
    // Space and slash are rewritten as a hyphen, so "0171/1234567" becomes "0171-1234567" and the
    // verbalizer meets one form of separator.
    const Fst sep = cross(" ", "-") | cross("/", "-") | acceptor("-");
    // A separator after the area code is required, so an unbroken run of digits is not matched
    // here. The optional last group allows an extension of up to five digits.
    const Fst national = acceptor("0") + repeat(d, 1, 4) + sep + repeat(d, 3, 8) +
                         optional((acceptor("-") | cross(" ", "-")) + repeat(d, 1, 5));
    // The "(0)" is dropped, and the digits must follow it without a space. A slash is not accepted
    // in this form.
    const Fst international = acceptor("+") + repeat(d, 1, 3) + cross(" ", "-") +
                              optional(remove("(0)")) + repeat(d, 1, 5) +
                              repeat((cross(" ", "-") | acceptor("-")) + repeat(d, 2, 8), 1, 3);
    parts.add(telephoneClass(national | international, digitGroup(digitWords), "plus"), 0.85f);
    parts.add({zeroLedCode(), nothing()}, 0.9f);
  }

  const Fst sp = spaces();
  const auto irregular = pairs(tables.read("ordinal_stems.tsv"));
  // Builds a whole map from 1 to 999 for one case ending. With "en", 3 becomes "dritten"; with
  // "e", "dritte"; with "er", "dritter".
  auto ordinal = [&](const std::string& ending) {
    return numberMap(1, 999, [&](int n) { return de.ordinalStem(n, irregular) + ending; });
  };
  // Maps each number to itself, which limits ordinals to 1 to 999.
  const Fst upTo999 = numberMap(1, 999, [](int n) { return std::to_string(n); });

  // The word before an ordinal gives its ending: "am 3. Tag" am dritten Tag, "der 3. Mai" der
  // dritte Mai.
  Fst afterPreposition = nothing();
  // Both unions start from a grammar that accepts nothing. A word whose second column is "e" joins
  // the articles; any other value puts it with the prepositions, which call for "en".
  Fst afterArticle = nothing();
  for (const auto& row : tables.read("prepositions.tsv", 2)) {
    (row[1] == "e" ? afterArticle : afterPreposition) =
        (row[1] == "e" ? afterArticle : afterPreposition) | acceptor(row[0]);
  }
  // The word is kept under a field name that records its group, because the verbalizer picks the
  // ending by that name alone.
  const Fst context = (field("preposition", afterPreposition) + remove(" ")) |
                      (field("article", afterArticle) + remove(" "));

  // "der 3. Platz": an ordinal is a number with a full stop that does not end the sentence.
  parts.nonFinal =
      weighted(token("ordinal", optional(context) + field("integer", upTo999) + remove(".")), 0.9f);
  // Added to the bodies directly, since the classifying half went to nonFinal and must not become
  // a core as well. A preposition gives "en", as in "am dritten"; an article, or no word at all,
  // gives "e".
  parts.bodies =
      parts.bodies |
      vclass("ordinal",
             (vfield("preposition", plus(anyByteExcept("\""))) + sp + insert(" ") +
              vfield("integer", ordinal("en"))) |
                 (optional(vfield("article", plus(anyByteExcept("\""))) + sp + insert(" ")) +
                  vfield("integer", ordinal("e"))));

  // dates: "3. Mai 2024", "am 1. Januar", "01.02.2024", "2024-01-05"
  Fst monthName = nothing();
  Fst monthNumber = nothing();
  for (const auto& row : tables.read("months.tsv", 3)) {
    for (std::size_t i = 2; i < row.size(); ++i) monthName = monthName | cross(row[i], row[1]);
    const int n = std::stoi(row[0]);
    monthNumber = monthNumber | cross(std::to_string(n), row[1]);
    // Single-digit months are accepted with a zero too, so "2" and "02" give the same name.
    if (n < 10) monthNumber = monthNumber | cross("0" + std::to_string(n), row[1]);
  }
  // "03" and "3" both come out as "3", which the composition with days relies on, as its numbers
  // have no leading zero.
  const Fst dayNumber = numberMap(1, 31, [](int n) { return std::to_string(n); }) |
                        paddedNumberMap(2, 1, 9, [](int n) { return std::to_string(n); });
  const Fst year = field("year", numberMap(1000, 2099, [](int n) { return std::to_string(n); }));
  const Fst prep = optional(context);
  const Fst day = field("day", dayNumber) + remove(".");
  // The year may be missing only after a month name. The numeric form needs it, and the form with
  // hyphens takes no preposition or article.
  const Fst dateIn =
      (prep + day + optional(remove(" ")) + field("month", monthName) +
       optional(remove(" ") + year)) |
      (prep + day + field("month", monthNumber) + remove(".") + year) |
      (year + remove("-") + field("month", monthNumber) + remove("-") + field("day", dayNumber));
  // Years before 2000 are counted in hundreds: 1945 splits into 19 and 45. 1900 has a remainder of
  // 0 and must skip that step, as below100 would speak it as zero. From 2000 the year is a plain
  // number: 2024 is "zweitausendvierundzwanzig".
  const Fst yearWords = numberMap(1000, 2099, [&](int y) {
    if (y < 2000 && y % 100 != 0)
      return de.below100(y / 100, Ending::alone) + de.w.at(100) +
             de.below100(y % 100, Ending::alone);
    if (y < 2000) return de.below100(y / 100, Ending::alone) + de.w.at(100);
    return de.below1000(y / 1000, Ending::masculine) + de.w.at(1000) +
           (y % 1000 ? de.below1000(y % 1000, Ending::alone) : "");
  });
  // Composing with this map cuts the ordinals from 1 to 999 down to the days 1 to 31.
  const Fst days = numberMap(1, 31, [](int n) { return std::to_string(n); });
  const Fst monthOut = vfield("month", plus(anyByteExcept("\" ")));
  // The day's ending follows the word before it: "am dritten Mai", "der dritte Mai", and "dritter
  // Mai" with neither.
  const Fst dateOut = ((vfield("preposition", plus(anyByteExcept("\""))) + sp + insert(" ") +
                        vfield("day", compose(days, ordinal("en")))) |
                       (vfield("article", plus(anyByteExcept("\""))) + sp + insert(" ") +
                        vfield("day", compose(days, ordinal("e")))) |
                       vfield("day", compose(days, ordinal("er")))) +
                      sp + insert(" ") + monthOut +
                      optional(sp + insert(" ") + vfield("year", yearWords));
  parts.add({token("date", dateIn), vclass("date", dateOut)}, 0.8f);
  // A four-digit number from 1800 to 1999 on its own is a year, as is any from 1000 to 1999
  // after "Jahr": neunzehnhundertfünfundvierzig (before a noun it counts: "1900 Menschen").
  auto yearsFrom = [](int from) {
    return numberMap(from, 1999, [](int n) { return std::to_string(n); });
  };
  // Costs more than the full dates and times, so a lone year yields to them.
  parts.add(
      {token("date", field("year", yearsFrom(1800))), vclass("date", vfield("year", yearWords))},
      0.95f);
  // Uses the same year field as the class above, whose verbalizer speaks it, so none is added
  // here.
  parts.addPhrase({nameToken(anyOf({"Jahr", "Jahre", "Jahres", "anno", "Anno"})) + remove(" ") +
                       token("date", field("year", yearsFrom(1000))),
                   nothing()},
                  2.3f);

  // "1 Hund" ein Hund, "1 Katze" eine Katze; any other number before a noun is a plain count.
  {
    // German nouns start with a capital. The umlauts are listed apart because byteRange covers
    // single bytes and they take two in UTF-8.
    const Fst nouns =
        (byteRange('A', 'Z') | acceptor("\u00C4") | acceptor("\u00D6") | acceptor("\u00DC")) +
        star(latinLetter());
    const auto masculine = column(tables.read("masculine_nouns.tsv", 1));
    // The composition keeps only capitalized words, so a lower-case word with a feminine ending is
    // not taken for a noun.
    const Fst femNouns =
        compose(nouns, wordsEndingIn(column(tables.read("feminine_endings.tsv", 1)),
                                     column(tables.read("feminine_nouns.tsv", 1)), masculine));
    const Fst one = acceptor("1");
    // Must stay cheaper than the masculine phrase below, which accepts any such noun. "1 Katze"
    // fits both, and the lower cost gives "eine".
    parts.addPhrase(agreeingCardinal(r, "fem", optimizedAcceptor(femNouns), r.feminine, one), 2.2f);
    parts.addPhrase(agreeingCardinal(r, "masc", optimizedAcceptor(nouns), r.masculine, one), 2.3f);
    // Leaves out 1, which the two phrases above handle with its ending.
    parts.addPhrase(agreeingCardinal(r, "count", optimizedAcceptor(nouns), r.cardinal, r.notOne),
                    2.3f);

    // The case a verb or preposition gives the noun: "Ich habe 1 Hund" einen Hund, "mit 1 Hund"
    // einem Hund, "mit 1 Katze" einer Katze. Such a phrase of three words costs less than the
    // word before it and the phrase of two.
    Fst accusative = nothing();
    Fst dative = nothing();
    for (const auto& row : tables.read("case_words.tsv", 2))
      (row[1] == "dat" ? dative : accusative) =
          (row[1] == "dat" ? dative : accusative) | acceptor(row[0]);
    // Puts the governing word in front of the classifier and leaves the verbalizer as it is, since
    // that word is passed on as a token of its own.
    auto after = [&](const Fst& words, const ClassPair& p) {
      return ClassPair{nameToken(optimizedAcceptor(words)) + remove(" ") + p.classify, p.verbalize};
    };
    // Only listed nouns get "einen", because the accusative differs from "ein" and "eine" in the
    // masculine alone. "Ich habe 1 Katze" therefore falls back to the two-word phrase.
    const Fst derNouns = optimizedAcceptor(anyOf(column(tables.read("der_nouns.tsv", 1))));
    parts.addPhrase(
        after(accusative, agreeingCardinal(r, "acc", derNouns, cross("1", "einen"), one)), 3.5f);
    // The same ordering as above: the feminine dative is cheaper than the general one below, whose
    // nouns include the feminine ones.
    parts.addPhrase(after(dative, agreeingCardinal(r, "datf", optimizedAcceptor(femNouns),
                                                   cross("1", "einer"), one)),
                    3.4f);
    parts.addPhrase(after(dative, agreeingCardinal(r, "dat", optimizedAcceptor(nouns),
                                                   cross("1", "einem"), one)),
                    3.5f);
  }

  // times: "14:30", "14:30 Uhr", "7:05"
  const Fst hoursIn = numberMap(0, 24, [](int n) { return std::to_string(n); }) |
                      paddedNumberMap(2, 0, 9, [](int n) { return std::to_string(n); });
  // Minutes need exactly two digits, so "14:5" is not a time.
  const Fst minutesIn = paddedNumberMap(2, 0, 59, [](int n) { return std::to_string(n); });
  const Fst timeIn = field("hours", hoursIn) + remove(":") + field("minutes", minutesIn) +
                     optional(remove(" Uhr"));
  // The masculine form gives "ein Uhr" rather than "eins Uhr".
  const Fst hourWords = numberMap(
      0, 24, [&](int n) { return n == 0 ? de.w.at(0) : de.below100(n, Ending::masculine); });
  // Minutes of 0 are silent, so "14:00" is "vierzehn Uhr". Others carry their own leading space:
  // "7:05" is "sieben Uhr fünf".
  const Fst minuteWords =
      cross("0", "") | numberMap(1, 59, [&](int n) { return " " + de.below100(n, Ending::alone); });
  const Fst timeOut =
      vfield("hours", hourWords) + insert(" Uhr") + sp + vfield("minutes", minuteWords);
  parts.add({token("time", timeIn), vclass("time", timeOut)}, 0.8f);

  // ranges "10-20" zehn bis zwanzig; fractions "3/4" drei Viertel; times with seconds.
  parts.add(rangeClass(r, "bis"), 0.88f);
  parts.add(fractionClass(r, r.masculine, tables.read("fractions.tsv", 3)), 0.85f);
  // The minutes follow "Uhr" without a unit and only the seconds are named: "14:30:05" is
  // "vierzehn Uhr dreißig und fünf Sekunden".
  parts.add(
      {token("time", field("hours", hoursIn) + remove(":") + field("minutes", minutesIn) +
                         remove(":") + field("seconds", minutesIn) + optional(remove(" Uhr"))),
       vclass("time", vfield("hours", hourWords) + insert(" Uhr") + sp +
                          vfield("minutes", minuteWords) + sp + insert(" und ") +
                          vfield("seconds", numberMap(0, 59,
                                                      [&](int n) {
                                                        // One second needs both the feminine "eine" and the
                                                        // singular noun, so it is written out whole.
                                                        return n == 1
                                                                   ? std::string("eine Sekunde")
                                                                   : de.below100(n, Ending::alone) +
                                                                         " Sekunden";
                                                      })))},
      0.8f);

  // decades: "1990er" neunzehnhundertneunziger, "90er" neunziger
  {
    std::vector<MapEntry> decades;
    // 1990 splits into 19 and 90 and follows the same rule as the year words. For 1900 the
    // remainder is left out, giving "neunzehnhunderter".
    for (int y = 1800; y <= 2090; y += 10) {
      const int c = y / 100, t = y % 100;
      const std::string words =
          y < 2000 ? de.below100(c, Ending::alone) + de.w.at(100) +
                         (t ? de.below100(t, Ending::alone) : std::string())
                   : de.below1000(y / 1000, Ending::masculine) + de.w.at(1000) +
                         (y % 1000 ? de.below1000(y % 1000, Ending::alone) : std::string());
      decades.push_back({std::to_string(y) + "er", words + "er"});
    }
    // Two-digit decades start at 20, so "10er" is not in the map.
    for (int t = 20; t <= 90; t += 10)
      decades.push_back({std::to_string(t) + "er", de.w.at(t) + "er"});
    // The classifier already stores the finished words in the field, and the verbalizer only
    // copies them.
    parts.add({token("date", field("decade", stringMap(decades))),
               vclass("date", vfield("decade", plus(anyByteExcept("\""))))},
              0.8f);
  }

  // Roman numerals: a ruler's "Ludwig XIV." Ludwig der Vierzehnte; after any other capitalized
  // word a number ("Teil II" Teil zwei).
  {
    const Fst roman = romanToDigits(1, 50);
    Fst names = nothing();
    for (const auto& row : tables.read("regnal_names.tsv", 1)) names = names | acceptor(row[0]);
    const Fst capitalized = byteRange('A', 'Z') + star(latinLetter());
    // 14 gives the stem "vierzehnt", then "Vierzehnte" with a capital, as a ruler's number is part
    // of the name. The cast to unsigned char is needed because toupper is undefined for negative
    // values.
    const Fst regnalWords = numberMap(1, 50, [&](int n) {
      std::string word = de.ordinalStem(n, irregular) + "e";
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      return "der " + word;
    });
    // The regnal field is a marker that is never spoken: it keeps this token apart from a plain
    // ordinal, which would be said without "der". The lower cost lets listed names win over the
    // next phrase, which accepts them too.
    parts.addPhrase(
        {nameToken(names) + remove(" ") +
             token("ordinal", field("integer", roman) + field("regnal", insert("true"))) +
             optional(remove(".")),
         vclass("ordinal", vfield("integer", regnalWords) + sp + vfield("regnal", remove("true")))},
        2.2f);
    // Composing with r.notOne drops the numeral "I", so the phrase starts at two.
    parts.addPhrase({nameToken(capitalized) + remove(" ") +
                         token("cardinal", field("integer", compose(roman, r.notOne))),
                     nothing()},
                    2.3f);
  }

  // Titles and abbreviations.
  const auto abbreviated = abbreviations(tables.read("abbreviations.tsv"));
  parts.addPhrase({abbreviated.anywhere, nothing()}, 1.4f);
  // The union keeps the ordinal rule assigned to nonFinal earlier; a plain assignment here would
  // lose it.
  parts.nonFinal = parts.nonFinal | weighted(abbreviated.inside, 1.3f);

  LanguageGrammars g;
  // Comes last because it reads everything collected in parts.
  g.classify = spacedSentence(parts.cores, parts.nonFinal, parts.phrases);
  g.verbalize = verbalizer(parts.bodies);
  return g;
}

}  // namespace textproc::grammars
