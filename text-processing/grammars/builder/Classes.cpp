/*
 * Builds pairs of transducers for numbers, money, measures, phone numbers, ranges, decades and
 * fractions, plus word lists and abbreviations. In a pair, the classifier reads written text and
 * writes a tagged token whose fields hold digits or ready-made words; the verbalizer reads those
 * fields back and writes speech. The two halves meet only in field names and values, so a change
 * to one side needs the same change on the other. The number readings come in through
 * NumberReadings, and completeReadings must have filled its derived members before a builder uses
 * them.
 */
#include "Classes.h"

#include <algorithm>

namespace textproc::grammars {
namespace {

// A sign before a number: a minus, and a plus where the language has a word for it.
Fst signIn(const NumberReadings& r) {
  // The sign travels as the field value "true"; the spoken word is chosen later by signOut. When
  // the language has no plus word, a leading "+" is not read here.
  const Fst minus = field("negative", cross("-", "true"));
  return r.plus.empty() ? minus : minus | field("positive", cross("+", "true"));
}
// Counterpart of signIn: deletes the "true" and writes the sign word with a trailing space, so
// callers can put the number straight after it.
Fst signOut(const NumberReadings& r) {
  const Fst minus = vfield("negative", remove("true")) + spaces() + insert(r.minus + " ");
  if (r.plus.empty()) return minus;
  return minus | (vfield("positive", remove("true")) + spaces() + insert(r.plus + " "));
}
// One or more bytes up to the quote that closes the field value.
Fst unitWords() { return plus(anyByteExcept("\"")); }

}  // namespace

// Needs cardinal set first. The order matters: domain comes from cardinal, notOne is cut out of
// domain, and both written forms build on those two. Because otherIn leaves out "1", singular and
// plural branches elsewhere cannot both match the same integer.
void completeReadings(NumberReadings& r, const std::vector<std::string>& thousandsSeparators) {
  r.domain = optimizedAcceptor(inputOf(r.cardinal));
  r.notOne = difference(r.domain, optimizedAcceptor(acceptor("1")));
  r.integerIn = writtenInteger(r.domain, thousandsSeparators);
  r.otherIn = writtenInteger(r.notOne, thousandsSeparators);
}

// The size counts bytes, so "€" also has size 3 in UTF-8, but its bytes fail the A to Z test and
// it stays a symbol. "US$" fails on its last byte.
bool isCurrencyCode(const std::string& written) {
  return written.size() == 3 &&
         std::all_of(written.begin(), written.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

ClassPair cardinalClass(const NumberReadings& r) {
  return {token("cardinal", optional(signIn(r)) + field("integer", r.integerIn)),
          vclass("cardinal", optional(signOut(r)) + vfield("integer", r.cardinal))};
}

namespace {
// The separator and the digits after it: the language's own, or the other separator where
// it cannot group thousands (not before exactly three digits), said with its own word.
Fst fractionIn(const NumberReadings& r) {
  // With "," as the language's separator and "." as the other, "3.5" and "3.1416" are decimals but
  // "3.500" is left to the thousands reading. The inserted point field tells pointOut which word
  // to say.
  const Fst own = remove(r.decimalSeparator) + field("fractional_part", digits());
  if (r.otherSeparator.empty()) return own;
  const Fst d = digit();
  return own | (remove(r.otherSeparator) + field("point", insert(r.otherPoint)) +
                field("fractional_part", repeat(d, 1, 2) | repeat(d, 4, 12)));
}
// Without a point field the language's own word is written; with one, its value is copied, and it
// must equal otherPoint exactly.
Fst pointOut(const NumberReadings& r) {
  const Fst own = insert(" " + r.point + " ");
  if (r.otherSeparator.empty()) return own;
  return own | (insert(" ") + vfield("point", acceptor(r.otherPoint)) + spaces() + insert(" "));
}
// The integer part is required, so a bare ",5" is not a decimal here.
Fst decimalIn(const NumberReadings& r) {
  return optional(signIn(r)) + field("integer_part", r.integerIn) + fractionIn(r);
}
// The caller passes the reading for the integer part; the digits after the separator use
// r.fraction.
Fst decimalOut(const NumberReadings& r, const Fst& integerWords) {
  const Fst sp = spaces();
  return optional(signOut(r)) + vfield("integer_part", integerWords) + sp + pointOut(r) +
         vfield("fractional_part", r.fraction);
}
}  // namespace

ClassPair decimalClass(const NumberReadings& r) {
  return {token("decimal", decimalIn(r)), vclass("decimal", decimalOut(r, r.cardinal))};
}

// Number and gender are settled while classifying: the singular or plural name is inserted as
// text, and the field name ends in _m or _f so that the verbalizer can pick the matching number
// words.
ClassPair moneyClass(const NumberReadings& r, const Table& currencies, bool prefix) {
  const Fst d = digit();
  const Fst sp = spaces();
  ClassPair p;
  Fst in = nothing();
  for (const auto& row : currencies) {
    if (row.size() < 4) throw GrammarError("currency rows need symbol, singular, plural, gender");
    // Any value other than "f" counts as masculine.
    const std::string gender = row[3] == "f" ? "f" : "m";
    const Fst amount =
        (field("integer_part", acceptor("1")) + field("currency_" + gender, insert(row[1]))) |
        (field("integer_part", r.otherIn) + field("currency_" + gender, insert(row[2])));
    // Rows with fewer than six columns keep this empty, so they match whole amounts only.
    Fst cents = empty();
    if (row.size() >= 6) {
      // Exactly two digits are needed. With "," as separator, "5,01" takes the singular minor
      // unit, "5,02" to "5,99" the plural, and "5,00" drops the cents without writing a field.
      // "5,5" does not match.
      cents = optional(
          (r.otherSeparator.empty() ? remove(r.decimalSeparator)
                                    : remove(r.decimalSeparator) | remove(r.otherSeparator)) +
          ((field("fractional_part", acceptor("01")) + field("minor_currency", insert(row[4]))) |
           (field("fractional_part",
                  (oneOf("123456789") + d) | (acceptor("0") + oneOf("23456789"))) +
            field("minor_currency", insert(row[5]))) |
           remove("00")));
    }
    const Fst symbol = remove(row[0]);
    in = in | (amount + cents + optional(remove(" ")) + symbol);
    // Codes ("USD") follow the amount; only symbols also stand before it.
    if (prefix && !isCurrencyCode(row[0]))
      in = in | (symbol + optional(remove(" ")) + amount + cents);
  }
  p.classify = token("money", in);
  // Turns the padded digits into a plain number before reading them: "05" becomes "5", then its
  // word. The minor unit is read with the masculine forms whatever the gender of the main unit.
  const Fst minorWords =
      compose(paddedNumberMap(2, 1, 99, [](int n) { return std::to_string(n); }), r.masculine);
  Fst out = nothing();
  for (const std::string gender : {"m", "f"}) {
    // The gender in the field name selects the number words, so currency_f is only reachable after
    // a feminine integer.
    out = out | (vfield("integer_part", gender == "f" ? r.feminine : r.masculine) + sp +
                 insert(" ") + vfield("currency_" + gender, unitWords()));
  }
  // The cents fields come as a pair or not at all, and no joining word is put before them.
  out = out + optional(sp + insert(" ") + vfield("fractional_part", minorWords) + sp + insert(" ") +
                       vfield("minor_currency", unitWords()));
  p.verbalize = vclass("money", out);
  return p;
}

// Same scheme as moneyClass, with a sign allowed and the gender carried by units_m or units_f.
ClassPair measureClass(const NumberReadings& r, const Table& units) {
  const Fst sp = spaces();
  Fst in = nothing();
  for (const auto& row : units) {
    if (row.size() < 4) throw GrammarError("unit rows need symbol, singular, plural, gender");
    const std::string gender = row[3] == "f" ? "f" : "m";
    // The written unit is deleted here, and its spoken form is inserted after it. "-1 km" takes
    // the singular; other integers and all decimals, "1,5 km" included, take the plural.
    const Fst unit = optional(remove(" ")) + remove(row[0]);
    in = in |
         (optional(signIn(r)) + field("integer", acceptor("1")) + unit +
          field("units_" + gender, insert(row[1]))) |
         (((optional(signIn(r)) + field("integer", r.otherIn)) | decimalIn(r)) + unit +
          field("units_" + gender, insert(row[2])));
  }
  Fst out = nothing();
  for (const std::string gender : {"m", "f"}) {
    const Fst& words = gender == "f" ? r.feminine : r.masculine;
    // Gender changes only whole numbers; the integer part of a decimal is read with r.cardinal in
    // both passes.
    out = out | (((optional(signOut(r)) + vfield("integer", words)) | decimalOut(r, r.cardinal)) +
                 sp + insert(" ") + vfield("units_" + gender, unitWords()));
  }
  return {token("measure", in), vclass("measure", out)};
}

// The verbalizer reads three parts in order: amount, quantity (the scale noun) and currency. The
// connector is already part of the currency value, so it needs no field of its own.
ClassPair scaledMoneyClass(const NumberReadings& r, const Fst& count, const Table& currencies,
                           const ScaledMoney& options) {
  const Fst fraction = fractionIn(r);
  Fst scaleOne = nothing();
  Fst scaleMany = nothing();
  for (const auto& row : options.scales) {
    if (row.size() < 3) throw GrammarError("scale rows need written form, singular, plural");
    // The scale word must follow exactly one space.
    scaleOne = scaleOne | field("quantity", remove(" " + row[0]) + insert(row[1]));
    scaleMany = scaleMany | field("quantity", remove(" " + row[0]) + insert(row[2]));
  }
  // "1 millón" takes the singular scale noun, "3 millones" the plural, and an amount with a
  // fraction the plural even when it starts with 1, as in "1,5 millones".
  const Fst amount = (field("integer_part", acceptor("1")) + scaleOne) |
                     (field("integer_part", r.otherIn) + scaleMany) |
                     (field("integer_part", r.integerIn) + fraction + scaleMany);
  Fst in = nothing();
  for (const auto& row : currencies) {
    // Short rows are skipped here, where moneyClass throws.
    if (row.size() < 3) continue;
    const std::string& plural = row[2];
    std::string connector = options.connector.empty() ? "" : options.connector + " ";
    // Looks at the first byte only, so a name that starts with an accented letter is not elided.
    const bool vowel =
        !plural.empty() && std::string("aeiouAEIOU").find(plural[0]) != std::string::npos;
    // Swaps the connector's last letter for an apostrophe: "de" and "euros" give "d'euros". The
    // test for an empty connector also keeps size() - 1 from wrapping around.
    if (options.elide && vowel && !connector.empty())
      connector = options.connector.substr(0, options.connector.size() - 1) + "'";
    const Fst currency = field("currency", insert(connector + plural));
    const Fst symbol = remove(row[0]);
    in = in | (amount + optional(remove(" ")) + symbol + currency);
    // Reads "3 millones de €". The written connector is deleted because the currency value brings
    // its own. With an empty connector this branch would ask for two spaces.
    if (!options.connector.empty())
      in = in | (amount + remove(" " + options.connector + " ") + symbol + currency);
    if (options.prefix) in = in | (symbol + optional(remove(" ")) + amount + currency);
  }
  const Fst sp = spaces();
  const Fst words = plus(anyByteExcept("\""));
  const Fst tail =
      sp + insert(" ") + vfield("quantity", words) + sp + insert(" ") + vfield("currency", words);
  // Whole amounts use count, which agrees with the scale noun; amounts with a fraction use
  // r.cardinal.
  const Fst out = (vfield("integer_part", count) + tail) |
                  (vfield("integer_part", r.cardinal) + sp + pointOut(r) +
                   vfield("fractional_part", r.fraction) + tail);
  return {token("money", in), vclass("money", out)};
}

Fst digitGroup(const std::map<int, std::string>& digitWords) { return digitByDigit(digitWords); }

// "007" matches as two zeros, a 7 and no further digits. "0" and "000" do not match, since a
// nonzero digit is required; at most 14 digits may follow it.
Fst zeroLedDigits() {
  // At least one digit that is not zero: "000" after "21" groups thousands ("21 000").
  return acceptor("0") + star(acceptor("0")) + oneOf("123456789") + repeat(digit(), 0, 14);
}

Fst zeroLedCode() { return token("telephone", field("number_part", zeroLedDigits())); }

ClassPair telephoneClass(const Fst& shapes, const Fst& group, const std::string& plusWord) {
  // Each "-" becomes a comma pause, so shapes must write "-" and no other separator between
  // groups.
  const Fst spoken = optional(cross("+", plusWord + " ")) + group + star(cross("-", ", ") + group);
  return {token("telephone", field("number_part", shapes)),
          vclass("telephone", vfield("number_part", spoken))};
}

ClassPair rangeClass(const NumberReadings& r, const std::string& connector) {
  const Fst dash = remove("-") | remove("\u2013");
  return {token("range", field("start", r.integerIn) + dash + field("end", r.integerIn)),
          vclass("range", vfield("start", r.cardinal) + spaces() + insert(" " + connector + " ") +
                              vfield("end", r.cardinal))};
}

// Only fractions in lowest terms are keys: 2/4 gives nullopt, so callers that loop over all
// numerators never pair it with the glyph for 1/2.
std::optional<std::string> vulgarFraction(int numerator, int denominator) {
  static const std::map<std::pair<int, int>, std::string> kGlyphs = {
      {{1, 2}, "\u00BD"}, {{1, 4}, "\u00BC"}, {{3, 4}, "\u00BE"}, {{1, 3}, "\u2153"},
      {{2, 3}, "\u2154"}, {{1, 5}, "\u2155"}, {{2, 5}, "\u2156"}, {{3, 5}, "\u2157"},
      {{4, 5}, "\u2158"}, {{1, 6}, "\u2159"}, {{5, 6}, "\u215A"}, {{1, 8}, "\u215B"},
      {{3, 8}, "\u215C"}, {{5, 8}, "\u215D"}, {{7, 8}, "\u215E"}};
  auto it = kGlyphs.find({numerator, denominator});
  if (it == kGlyphs.end()) return std::nullopt;
  return it->second;
}

// The decade field always holds plain digits: "'90", "90s" and "90's" all write 90, and "1990s"
// writes 1990. One verbalizer therefore serves both pairs.
DecadeReadings decadeClasses(const NumberReadings& r, const std::vector<std::string>& before) {
  std::vector<MapEntry> apostrophed;
  std::vector<MapEntry> plural;
  for (int t = 10; t <= 90; t += 10) {
    const std::string n = std::to_string(t);
    for (const char* mark : {"'", "\u2019"}) {
      apostrophed.push_back({mark + n, n});
      apostrophed.push_back({mark + n + "s", n});
    }
    plural.push_back({n + "s", n});
    plural.push_back({n + "'s", n});
  }
  for (int y = 1800; y <= 2090; y += 10) {
    plural.push_back({std::to_string(y) + "s", std::to_string(y)});
    plural.push_back({std::to_string(y) + "'s", std::to_string(y)});
  }
  const Fst out = vclass("date", vfield("decade", r.cardinal));
  DecadeReadings d;
  d.alone = {token("date", field("decade", stringMap(apostrophed))), out};
  // The word before is copied as its own token and one space is deleted, so this classifier covers
  // two words and writes two tokens.
  d.afterWord = {nameToken(anyOf(before)) + remove(" ") +
                     token("date", field("decade", stringMap(plural) | stringMap(apostrophed))),
                 out};
  return d;
}

Fst vulgarFractionFields() {
  Fst out = nothing();
  for (int den = 2; den <= 8; ++den) {
    for (int num = 1; num < den; ++num) {
      if (auto glyph = vulgarFraction(num, den))
        out = out | (remove(*glyph) + field("numerator", insert(std::to_string(num))) +
                     field("denominator", insert(std::to_string(den))));
    }
  }
  return out;
}

// The value joins the numerator and the denominator's word with a tab: "3/4" becomes "3", a tab,
// then the plural from the row. The glyph maps to the same value, so both spellings sound alike.
ClassPair fractionClass(const NumberReadings& r, const Fst& numerator, const Table& fractions) {
  std::vector<MapEntry> entries;
  for (const auto& row : fractions) {
    if (row.size() < 3) throw GrammarError("fraction rows need denominator, singular, plural");
    // std::stoi throws when the column does not start with a number. A denominator of 1 or less
    // adds no entries.
    const int den = std::stoi(row[0]);
    for (int num = 1; num < den; ++num) {
      const std::string value = std::to_string(num) + "\t" + (num == 1 ? row[1] : row[2]);
      entries.push_back({std::to_string(num) + "/" + row[0], value});
      if (auto glyph = vulgarFraction(num, den)) entries.push_back({*glyph, value});
    }
  }
  (void)r;
  const Fst in = token("fraction", field("value", stringMap(entries)));
  // The value carries the numerator's digits, a tab, then the denominator's word.
  const Fst out =
      vclass("fraction", vfield("value", numerator + cross("\t", " ") + plus(anyByteExcept("\""))));
  return {in, out};
}

// Rows need two columns. "Dr." is added twice: inside swallows the stop, while anywhere reads "Dr"
// and then writes "." as a separate token. A form without a stop goes to anywhere only. The size
// test keeps a lone "." from leaving an empty stem.
AbbreviationReadings abbreviations(const Table& table) {
  AbbreviationReadings out;
  for (const auto& row : table) {
    const std::string& written = row[0];
    if (written.size() > 1 && written.back() == '.') {
      const std::string stem = written.substr(0, written.size() - 1);
      out.inside = out.inside | nameToken(cross(written, row[1]));
      out.anywhere = out.anywhere | (nameToken(cross(stem, row[1])) + nameToken(acceptor(".")));
    } else {
      out.anywhere = out.anywhere | nameToken(cross(written, row[1]));
    }
  }
  return out;
}

// Works on UTF-8 bytes: lead byte C3 covers U+00C0 to U+00FF, and C4 and C5 cover U+0100 to
// U+017F, so one letter may take two bytes.
Fst latinLetter() {
  const Fst cont = byteRange(0x80, 0xBF);
  return byteRange('a', 'z') | byteRange('A', 'Z') | (byteRange(0xC3, 0xC3) + cont) |
         (byteRange(0xC4, 0xC5) + cont);
}

Fst wordsEndingIn(const std::vector<std::string>& endings, const std::vector<std::string>& words,
                  const std::vector<std::string>& except) {
  Fst ending = nothing();
  for (const auto& e : endings) ending = ending | acceptor(e);
  Fst listed = nothing();
  for (const auto& w : words) listed = listed | acceptor(w);
  Fst excluded = nothing();
  for (const auto& w : except) excluded = excluded | acceptor(w);
  // The star also accepts no letters, so an ending by itself is a word. Exceptions are taken out
  // last and therefore win over listed words too.
  const Fst all = optimizedAcceptor((star(latinLetter()) + ending) | listed);
  return optimizedAcceptor(difference(all, optimizedAcceptor(excluded)));
}

NumberReadings groupedOnly(const NumberReadings& r) {
  NumberReadings g = r;
  const Fst written = optimizedAcceptor(inputOf(r.integerIn));
  // Removes the inputs made of digits alone, then composes with the old reading so separators are
  // still stripped: "1.500" passes, "1500" does not. Only integerIn changes; otherIn and domain
  // stay as they were.
  g.integerIn =
      finished(compose(difference(written, optimizedAcceptor(plus(digit()))), r.integerIn));
  return g;
}

// Works on plain digits: 999 and 2100 stay, 1000 to 2099 go.
Fst countsNotYears(const NumberReadings& r) {
  return difference(
      r.domain,
      optimizedAcceptor(inputOf(numberMap(1000, 2099, [](int n) { return std::to_string(n); }))));
}

std::vector<std::string> column(const Table& table) {
  std::vector<std::string> out;
  for (const auto& row : table) out.push_back(row[0]);
  return out;
}

ClassPair agreeingCardinal(const NumberReadings& r, const std::string& form, const Fst& nouns,
                           const Fst& words, const Fst& numbers) {
  // The filter applies to the digits after separators are stripped. With countsNotYears as
  // numbers, "21" passes and "2021" does not.
  const Fst in = token("cardinal", field("integer", compose(r.integerIn, numbers)) +
                                       field("form", insert(form))) +
                 remove(" ") + nameToken(nouns);
  // The form value must match exactly and is deleted unspoken; it is what sends the token to this
  // reading and not to the plain cardinal.
  const Fst out =
      vclass("cardinal", vfield("integer", words) + spaces() + vfield("form", remove(form)));
  return {in, out};
}

std::map<std::string, std::string> pairs(const Table& table) {
  std::map<std::string, std::string> m;
  // A later row with the same key replaces the earlier one.
  for (const auto& row : table) m[row[0]] = row[1];
  return m;
}

}  // namespace textproc::grammars
