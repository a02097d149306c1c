#pragma once

// Classes shared by the languages that write numbers with Western digits: each builder
// returns the classifier part (reads written text, writes one tagged token) and the matching
// verbalizer part (reads that token's body, writes spoken words).

#include <map>
#include <optional>
#include <string>

#include "Numbers.h"
#include "Tagged.h"

namespace textproc::grammars {

struct ClassPair {
  Fst classify = nothing();
  Fst verbalize = nothing();
};

// The number readings of one language.
struct NumberReadings {
  Fst cardinal;       // a number on its own
  Fst masculine;      // before a masculine noun (apocopated forms)
  Fst feminine;       // before a feminine noun
  Fst domain;         // the digit strings the readings accept
  Fst notOne;         // the same without "1"
  Fst integerIn;      // written integers (with the language's thousands separators)
  Fst otherIn;        // written integers other than 1
  Fst fraction;       // digits after the decimal separator, read aloud
  std::string minus;  // the word for a leading minus
  std::string plus;   // the word for a leading plus ("+5 Grad"); none when empty
  std::string point;  // the word for the decimal separator
  std::string decimalSeparator;
  // The other decimal separator, accepted where it cannot group thousands ("3.5" in Spanish
  // as written in the Americas), and its word ("punto"); none when empty.
  std::string otherSeparator;
  std::string otherPoint;
};

// Whether a currency table's written form is a code of three capitals ("USD"), which follows
// the amount, rather than a symbol.
bool isCurrencyCode(const std::string& written);

// Fills domain, notOne, integerIn and otherIn from the readings and the separators.
void completeReadings(NumberReadings& r, const std::vector<std::string>& thousandsSeparators);

ClassPair cardinalClass(const NumberReadings& r);
ClassPair decimalClass(const NumberReadings& r);

// Money and measures from a table with columns: written symbol, singular, plural, gender
// (m or f), then for money the hundredth part's singular and plural. Symbols may stand
// before the amount (`prefix`) and after it, with or without a space.
ClassPair moneyClass(const NumberReadings& r, const Table& currencies, bool prefix);
ClassPair measureClass(const NumberReadings& r, const Table& units);

// Money with a scale word ("$3,5 millones", "2 Mio. €"): the amount, the scale noun and the
// currency's plural, joined by the language's connector. `scales` rows: written scale, spoken
// singular, spoken plural; `connector` goes before the currency ("de", elided to "d'" before a
// vowel when `elide`). `count` reads the integer before the scale noun (its gender).
struct ScaledMoney {
  Table scales;
  std::string connector;
  bool elide = false;
  bool prefix = true;
};
ClassPair scaledMoneyClass(const NumberReadings& r, const Fst& count, const Table& currencies,
                           const ScaledMoney& options);

// Telephone numbers: `shapes` reads the written number and writes its digits with "-" between
// the groups (and may write a leading "+" for the country code); each group is spoken by
// `group` (digit by digit, or in pairs), groups apart with a pause (a comma).
// Codes written with a leading zero ("007", "0042"), read digit by digit like a telephone
// number (the verbalizer is the telephone class's).
Fst zeroLedCode();
// The digits of such a code, as an acceptor.
Fst zeroLedDigits();
ClassPair telephoneClass(const Fst& shapes, const Fst& group, const std::string& plusWord);
// Digits read one at a time, as a group of a telephone number.
Fst digitGroup(const std::map<int, std::string>& digitWords);

// Ranges of integers, "10-20" or "10–20": the two numbers with `connector` between them.
ClassPair rangeClass(const NumberReadings& r, const std::string& connector);
// Fractions from a table with columns: denominator, singular, plural (the numerator read by
// `numerator`); "n/d" with 0 < n < d.
// Decades said as their number ("los 90s" los noventa, "les années 80's", "'90"): a number
// with an apostrophe before it on its own, one with a plural "s" only after one of the words
// `before` (elsewhere "30s" is thirty seconds).
struct DecadeReadings {
  ClassPair alone;
  ClassPair afterWord;
};
DecadeReadings decadeClasses(const NumberReadings& r, const std::vector<std::string>& before);

// The single character of a common fraction ("\u00BD" for 1/2), if Unicode has one.
std::optional<std::string> vulgarFraction(int numerator, int denominator);
// The common fraction characters written as a "numerator" and a "denominator" field.
Fst vulgarFractionFields();
ClassPair fractionClass(const NumberReadings& r, const Fst& numerator, const Table& fractions);

// Abbreviations and titles from a table (written, spoken), each read as its spoken words. An
// abbreviation's full stop goes with it inside a sentence (`inside`, for the chunks that are not
// last) and stays as the sentence's end after the last one (`anywhere`).
struct AbbreviationReadings {
  Fst inside = nothing();
  Fst anywhere = nothing();
};
AbbreviationReadings abbreviations(const Table& table);

// A letter of a word in a Latin script (ASCII, Latin-1 and Latin Extended-A).
Fst latinLetter();
// Words (acceptor) made of Latin letters that end in one of `endings` or are one of `words`,
// except the words in `except`.
Fst wordsEndingIn(const std::vector<std::string>& endings, const std::vector<std::string>& words,
                  const std::vector<std::string>& except);

// The numbers in `r`'s domain that are not written like a year (1000 to 2099): a count before
// a noun ("21 años"), where a year before a verb keeps its own reading ("en 2021 hubo").
Fst countsNotYears(const NumberReadings& r);
// `r` with only the integers written with a thousands separator ("1.500"), which are never
// years: counts whatever their value.
NumberReadings groupedOnly(const NumberReadings& r);

// The first column of a word table.
std::vector<std::string> column(const Table& table);

// A number said in the form that agrees with the noun after it ("21 años": veintiún años):
// `nouns` accepts the nouns that take this form, `words` reads the number. The phrase writes
// a cardinal token that carries the form's name, then the noun as a word.
ClassPair agreeingCardinal(const NumberReadings& r, const std::string& form, const Fst& nouns,
                           const Fst& words, const Fst& numbers);

// Classifier and verbalizer glue for a sentence of space-separated words.
struct LanguageGrammarsParts {
  Fst cores = nothing();
  Fst nonFinal = nothing();
  Fst phrases = nothing();
  Fst bodies = nothing();
  void addPhrase(const ClassPair& p, float cost) {
    phrases = phrases | weighted(p.classify, cost);
    bodies = bodies | p.verbalize;
  }
  void add(const ClassPair& p, float cost) {
    cores = cores | weighted(p.classify, cost);
    bodies = bodies | p.verbalize;
  }
};

// The word table's rows read into a map from the first to the second column.
std::map<std::string, std::string> pairs(const Table& table);

}  // namespace textproc::grammars
