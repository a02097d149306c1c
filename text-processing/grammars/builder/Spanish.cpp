/*
 * Builds the Spanish grammar pair: a classifier that tags written numbers, money, dates, times and
 * the like, and a verbalizer that turns the tags into words. SpanishWords spells numbers in three
 * forms, which become three readings in `r`, and `r` then feeds the shared class builders. Entries
 * added to `parts` pair a tagging rule with the rule that reads its tag; nothing() in second place
 * adds no reading rule of its own. Costs settle overlaps, the lowest winning. The sentence
 * grammars are assembled last, from all that `parts` has collected.
 */
#include "Classes.h"
#include "Languages.h"

namespace textproc::grammars {
namespace {

// A number ending in one: "uno" on its own, "un" before a masculine noun (and before "mil"),
// "una" before a feminine one, which also makes the hundreds feminine ("doscientas").
enum class Form { alone, masculine, feminine };

struct SpanishWords {
  // Must hold 0 to 29, the tens up to 90 and the hundreds up to 900. The maps spell their whole
  // range while they are built, so a missing value throws then and not when text is read.
  std::map<long, std::string> w;

  std::string one(Form f) const {
    return f == Form::alone ? w.at(1) : f == Form::masculine ? "un" : "una";
  }
  // Up to 29 a number is one table word, with 1 and 21 varying by form; above that, tens and unit
  // are joined by "y", so 31 before a masculine noun is "treinta y un". Zero gives the table's
  // word for 0, which the times with seconds rely on.
  std::string below100(int n, Form f) const {
    if (n == 1) return one(f);
    if (n == 21)
      return f == Form::alone ? w.at(21) : f == Form::masculine ? "veintiún" : "veintiuna";
    if (n < 30) return w.at(n);
    const int u = n % 10;
    return w.at(n - u) + (u ? " y " + (u == 1 ? one(f) : w.at(u)) : "");
  }
  // Exactly 100 is "cien"; the table's word for 100 serves only when something follows, as in 101.
  // Unlike below100, zero gives an empty string, so callers must treat an empty remainder
  // themselves.
  std::string below1000(int n, Form f) const {
    const int h = n / 100, r = n % 100;
    std::string s;
    if (h == 1) s = r ? w.at(100) : "cien";
    if (h > 1) {
      s = w.at(h * 100);
      // Swaps the last two letters, so the table's hundreds must end in "os": "doscientos" becomes
      // "doscientas".
      if (f == Form::feminine) s.replace(s.size() - 2, 2, "as");
    }
    if (!r) return s;
    return s.empty() ? below100(r, f) : s + " " + below100(r, f);
  }
  // The functions hold a pointer to this object, so it must outlive the ScaleSpelling. `billions`
  // stays empty, which ends the numbers at 999 999 999.
  ScaleSpelling spelling(Form f) const {
    ScaleSpelling s;
    s.alone = [this, f](int n) { return below1000(n, f); };
    s.afterScale = [this, f](int n) { return " " + below1000(n, f); };
    // "mil" never takes the standalone "uno": 21000 is "veintiún mil" even in the form `alone`.
    // The feminine passes through, giving "doscientas mil" before a feminine noun.
    s.thousands = [this, f](int n) {
      return n == 1 ? std::string("mil")
                    : below1000(n, f == Form::feminine ? f : Form::masculine) + " mil";
    };
    // The form is ignored because "millón" is itself a masculine noun: "doscientos millones" also
    // before a feminine one.
    s.millions = [this](int n) {
      return n == 1 ? std::string("un millón") : below1000(n, Form::masculine) + " millones";
    };
    s.zero = w.at(0);
    return s;
  }
};

std::string feminine(std::string words) {
  // Every word of a compound ordinal agrees: "vigésima primera".
  for (std::size_t p = 0; (p = words.find('o', p)) != std::string::npos; ++p) {
    // Changes an "o" only at the end of a word, so "octavo" keeps its first one and becomes
    // "octava".
    if (p + 1 == words.size() || words[p + 1] == ' ') words[p] = 'a';
  }
  return words;
}

}  // namespace

LanguageGrammars buildSpanish(const Tables& tables) {
  const SpanishWords es{numberWords(tables, "numbers.tsv")};
  NumberReadings r;
  r.cardinal = cardinalFromDigits(es.spelling(Form::alone));
  r.masculine = cardinalFromDigits(es.spelling(Form::masculine));
  r.feminine = cardinalFromDigits(es.spelling(Form::feminine));
  std::map<int, std::string> digitWords;
  for (int d = 0; d <= 9; ++d) digitWords[d] = es.w.at(d);
  // "3,14": tres coma catorce; leading zeros are read one by one ("3,05": tres coma cero cinco).
  r.fraction = weighted(digitByDigit(digitWords), 1.0f) |
               (star(cross("0", es.w.at(0) + " ")) +
                numberMap(1, 999, [&](int n) { return es.below1000(n, Form::alone); }));
  r.minus = "menos";
  r.plus = "más";
  r.point = "coma";
  r.decimalSeparator = ",";
  // "3.5" as written in the Americas: tres punto cinco.
  r.otherSeparator = ".";
  r.otherPoint = "punto";
  // Thousands grouped by a full stop or, as the norms recommend, by a space: "21 000".
  completeReadings(r, {".", " ", "\u00A0", "\u202F"});
  // Three groups of three from 6 up are a telephone number ("912 345 678"), not millions.
  {
    const Fst d = digit();
    // The filter looks at the written form, so "912.345.678" with full stops remains a number, and
    // so does "512 345 678", which starts below 6.
    const Fst phoneLike = optimizedAcceptor(oneOf("6789") + d + d + acceptor(" ") + d + d + d +
                                            acceptor(" ") + d + d + d);
    auto notPhone = [&](const Fst& integers) {
      return finished(
          compose(difference(optimizedAcceptor(inputOf(integers)), phoneLike), integers));
    };
    // Has to happen before the classes below are built from `r`, or they would still take these
    // telephone numbers as integers.
    r.integerIn = notPhone(r.integerIn);
    r.otherIn = notPhone(r.otherIn);
  }

  LanguageGrammarsParts parts;
  parts.add(cardinalClass(r), cost::kClass);
  parts.add(decimalClass(r), 0.9f);
  parts.add(moneyClass(r, tables.read("currencies.tsv", 4), true), 0.8f);
  parts.add(measureClass(r, tables.read("units.tsv", 4)), 0.8f);
  // "$3,5 millones": tres coma cinco millones de dólares; "21 millones de €": veintiún millones.
  parts.add(scaledMoneyClass(r, r.masculine, tables.read("currencies.tsv", 4),
                             {tables.read("money_scales.tsv", 3), "de", false, true}),
            0.75f);
  // Telephone numbers, digit by digit in their groups: "912 345 678", "612 34 56 78",
  // "+34 912 345 678".
  {
    const Fst d = digit();
    // All three separators are tagged as "-", so the verbalizer has one group mark to read: "612
    // 34 56 78" is tagged "612-34-56-78".
    const Fst sep = cross(" ", "-") | acceptor("-") | cross(".", "-");
    const Fst first = oneOf("6789") + d + d;
    const Fst national = (first + sep + d + d + d + sep + d + d + d) |
                         (first + sep + d + d + sep + d + d + sep + d + d);
    const Fst international = acceptor("+") + repeat(d, 1, 3) + cross(" ", "-") +
                              (national | (repeat(d, 1, 4) + repeat(sep + repeat(d, 2, 4), 1, 4)));
    parts.add(telephoneClass(national | international, digitGroup(digitWords), "m\u00E1s"), 0.85f);
    parts.add({zeroLedCode(), nothing()}, 0.9f);
  }
  const Fst sp = spaces();

  // ordinals: "1.º", "2ª", "3.er"
  const auto ord = numberWords(tables, "ordinals.tsv");
  // The table needs 1 to 20 and the tens up to 100; the rest are two words, 23 being the entries
  // for 20 and 3.
  auto ordinalWords = [&](int n) {
    if (n <= 20 || n % 10 == 0) return ord.at(n);
    return ord.at(n / 10 * 10) + " " + ord.at(n % 10);
  };
  const Fst upTo100 = numberMap(1, 100, [](int n) { return std::to_string(n); });
  auto mark = [](const std::string& m) { return remove(m) | remove("." + m); };
  // Only primero and tercero (alone or at the end of a compound) shorten.
  auto shortens = [](int n) { return n != 11 && (n % 10 == 1 || n % 10 == 3); };
  Fst shortening = nothing();
  for (int n = 1; n <= 100; ++n) {
    if (shortens(n)) shortening = shortening | acceptor(std::to_string(n));
  }
  // The sign is dropped, and the inserted gender carries its meaning to the verbalizer, where it
  // selects one of three spellings of the same number.
  const Fst ordinalIn =
      (field("integer", upTo100) + ((mark("\u00BA") + field("gender", insert("masc"))) |
                                    (mark("\u00AA") + field("gender", insert("fem"))))) |
      (field("integer", shortening) + mark("er") + field("gender", insert("apocope")));
  const Fst ordinalOut =
      (vfield("integer", numberMap(1, 100, ordinalWords)) + sp + vfield("gender", remove("masc"))) |
      (vfield("integer", numberMap(1, 100, [&](int n) { return feminine(ordinalWords(n)); })) + sp +
       vfield("gender", remove("fem"))) |
      (vfield("integer", numberMap(1, 100,
                                   [&](int n) {
                                     std::string s = ordinalWords(n);
                                     // Removes the final "o": "primero" becomes "primer". The
                                     // condition also covers 11, but `shortening` leaves 11 out,
                                     // so the classifier never asks for it.
                                     if (n % 10 == 1 || n % 10 == 3) s.pop_back();
                                     return s;
                                   })) +
       sp + vfield("gender", remove("apocope")));
  parts.add({token("ordinal", ordinalIn), vclass("ordinal", ordinalOut)}, 0.9f);

  // Numbers agree with the noun they count: "21 años" veintiún años, "1 casa" una casa,
  // "200 personas" doscientas personas; "el 1.º puesto" el primer puesto.
  const auto femWords = column(tables.read("feminine_nouns.tsv", 1));
  const auto mascWords = column(tables.read("masculine_nouns.tsv", 1));
  const auto notNouns = column(tables.read("not_nouns.tsv", 1));
  std::vector<std::string> notFeminine = mascWords;
  notFeminine.insert(notFeminine.end(), notNouns.begin(), notNouns.end());
  const Fst femNouns =
      wordsEndingIn(column(tables.read("feminine_endings.tsv", 1)), femWords, notFeminine);
  // Every word ends in the empty string, so this takes any word outside the exceptions. The
  // masculine phrase is therefore the fallback, and its cost must stay above the feminine one's,
  // or "200 personas" could lose its "doscientas".
  const Fst anyNoun = wordsEndingIn({""}, {}, notNouns);
  parts.addPhrase(agreeingCardinal(r, "fem", femNouns, r.feminine, countsNotYears(r)), 2.2f);
  parts.addPhrase(agreeingCardinal(r, "masc", anyNoun, r.masculine, countsNotYears(r)), 2.3f);
  // "1.500 personas" mil quinientas personas
  parts.addPhrase(agreeingCardinal(groupedOnly(r), "fem", femNouns, r.feminine, r.domain), 2.2f);
  // "1.º puesto" gets the short form although the sign is º, because a noun follows. The ordinal
  // class already has a reading for "apocope", so no second one is added.
  parts.addPhrase({token("ordinal", field("integer", shortening) + mark("\u00BA") +
                                        field("gender", insert("apocope"))) +
                       remove(" ") + nameToken(anyNoun),
                   nothing()},
                  2.2f);

  // dates: "05/01/2024", "5-1-2024", "2024-01-05"
  Fst monthNumber = nothing();
  for (const auto& row : tables.read("months.tsv")) {
    const int n = std::stoi(row[0]);
    // The month is tagged by its name, from "5" and "05" alike. The verbalizer merely copies it,
    // and accepts only the letters a to z, so the table's names must be plain lower case.
    monthNumber = monthNumber | cross(std::to_string(n), row[1]);
    if (n < 10) monthNumber = monthNumber | cross("0" + std::to_string(n), row[1]);
  }
  const Fst dayNumber = numberMap(1, 31, [](int n) { return std::to_string(n); }) |
                        paddedNumberMap(2, 1, 9, [](int n) { return std::to_string(n); });
  const Fst year = field("year", numberMap(1000, 2099, [](int n) { return std::to_string(n); }));
  const Fst dateIn =
      (field("day", dayNumber) + remove("/") + field("month", monthNumber) + remove("/") + year) |
      (field("day", dayNumber) + remove("-") + field("month", monthNumber) + remove("-") + year) |
      (year + remove("-") + field("month", monthNumber) + remove("-") + field("day", dayNumber));
  const Fst dayWords =
      cross("1", "primero") | numberMap(2, 31, [&](int n) { return es.below100(n, Form::alone); });
  const Fst dateOut =
      vfield("day", dayWords) + sp + insert(" de ") + vfield("month", plus(byteRange('a', 'z'))) +
      sp + insert(" de ") +
      vfield("year", numberMap(1000, 2099, [&](int n) {
               // The year is split at the thousand: 1985 is "mil" and below1000(985), 2024 is "dos
               // mil" and below1000(24). For 2000 nothing follows, so no space is added either.
               return n < 2000 ? "mil " + es.below1000(n - 1000, Form::alone)
                               : "dos mil" + (n > 2000 ? " " + es.below1000(n - 2000, Form::alone)
                                                       : std::string());
             }));
  parts.add({token("date", dateIn), vclass("date", dateOut)}, 0.8f);

  // times: "14:30" (catorce y treinta), "9:00" (nueve en punto), "1:15 h"
  const Fst hoursIn = numberMap(0, 24, [](int n) { return std::to_string(n); }) |
                      paddedNumberMap(2, 0, 9, [](int n) { return std::to_string(n); });
  const Fst minutesIn = paddedNumberMap(2, 0, 59, [](int n) { return std::to_string(n); });
  const Fst timeIn =
      field("hours", hoursIn) + remove(":") + field("minutes", minutesIn) + optional(remove(" h"));
  // Hours are feminine, after "hora": 21:00 is "veintiuna en punto". The minute texts bring their
  // own leading space, and zero minutes become "en punto".
  const Fst timeOut =
      vfield("hours", numberMap(0, 24,
                                [&](int n) {
                                  return n == 0 ? es.w.at(0) : es.below100(n, Form::feminine);
                                })) +
      sp + vfield("minutes", cross("0", " en punto") | numberMap(1, 59, [&](int n) {
                               return " y " + es.below100(n, Form::alone);
                             }));
  parts.add({token("time", timeIn), vclass("time", timeOut)}, 0.8f);

  // ranges "10-20" diez a veinte; fractions "3/4" tres cuartos; times with seconds.
  parts.add(rangeClass(r, "a"), 0.88f);
  {
    const auto decades = decadeClasses(r, {"los", "Los", "años", "Años"});
    parts.add(decades.alone, 0.8f);
    parts.addPhrase(decades.afterWord, 2.1f);
  }
  parts.add(fractionClass(r, r.masculine, tables.read("fractions.tsv", 3)), 0.85f);
  // With seconds the units are named, so "10:30:15" is "diez horas treinta minutos y quince
  // segundos". The numbers now stand before nouns, hence "veintiún minutos", the singular for 1
  // and a spoken zero, "cero minutos".
  parts.add(
      {token("time", field("hours", hoursIn) + remove(":") + field("minutes", minutesIn) +
                         remove(":") + field("seconds", minutesIn)),
       vclass("time", vfield("hours", numberMap(0, 24,
                                                [&](int n) {
                                                  return es.below100(n, Form::feminine) +
                                                         (n == 1 ? " hora" : " horas");
                                                })) +
                          sp + insert(" ") +
                          vfield("minutes", numberMap(0, 59,
                                                      [&](int n) {
                                                        return es.below100(n, Form::masculine) +
                                                               (n == 1 ? " minuto" : " minutos");
                                                      })) +
                          sp + insert(" y ") +
                          vfield("seconds", numberMap(0, 59,
                                                      [&](int n) {
                                                        return es.below100(n, Form::masculine) +
                                                               (n == 1 ? " segundo" : " segundos");
                                                      })))},
      0.8f);

  // Roman numerals: a ruler's ordinal up to ten ("Felipe II" Felipe segundo), then a cardinal
  // ("Alfonso XIII" Alfonso trece); centuries and other numbers are cardinals ("siglo XIX").
  {
    const Fst roman = romanToDigits(1, 50);
    Fst names = nothing();
    for (const auto& row : tables.read("regnal_names.tsv", 1)) names = names | acceptor(row[0]);
    const Fst capitalized = byteRange('A', 'Z') + star(latinLetter());
    // The "regnal" gender keeps these apart from written ordinals, since the spelling changes
    // after 10: "II" is tagged 2 and read "segundo", "XIII" is tagged 13 and read "trece".
    parts.addPhrase(
        {nameToken(names) + remove(" ") +
             token("ordinal",
                   field("integer", compose(roman, upTo100)) + field("gender", insert("regnal"))),
         vclass("ordinal", vfield("integer", numberMap(1, 100,
                                                       [&](int n) {
                                                         return n <= 10
                                                                    ? ordinalWords(n)
                                                                    : es.below1000(n, Form::alone);
                                                       })) +
                               sp + vfield("gender", remove("regnal")))},
        2.2f);
    // Costs more than the regnal phrase, so a listed name such as "Felipe" keeps its ordinal.
    // Starting at 2 leaves a lone "I" alone, and stopping at 39 keeps out numerals with L, C, D or
    // M. The cardinal class reads the result.
    parts.addPhrase({nameToken(capitalized | anyOf({"siglo", "siglos"})) + remove(" ") +
                         token("cardinal", field("integer", romanToDigits(2, 39))),
                     nothing()},
                    2.3f);
  }

  // Titles and abbreviations.
  const auto abbreviated = abbreviations(tables.read("abbreviations.tsv"));
  parts.addPhrase({abbreviated.anywhere, nothing()}, 1.4f);
  parts.nonFinal = parts.nonFinal | weighted(abbreviated.inside, 1.3f);

  LanguageGrammars g;
  // Must come after the last addition to `parts`, as later ones would not reach either grammar.
  g.classify = spacedSentence(parts.cores, parts.nonFinal, parts.phrases);
  g.verbalize = verbalizer(parts.bodies);
  return g;
}

}  // namespace textproc::grammars
