/*
 * Builds the English grammars from the word tables. Shared number pieces come first (cardinal,
 * domain, integerIn, the signs, digit spelling and ordinals), then one group per kind of text,
 * with a classifier that writes a token and a verbalizer that reads its fields. The two must agree
 * on class name, field names, value format and number ranges, or a token is written that cannot be
 * spoken. At the end the classifiers are joined with costs that rank competing readings, and the
 * verbalizers are joined into one grammar.
 */
#include <map>

#include "Classes.h"
#include "Languages.h"
#include "Numbers.h"

namespace textproc::grammars {
namespace {

// Readings follow the rule-based English normalizer of the library: "and" after hundreds,
// "oh" for a leading zero of minutes and years, lower-case month names, capital day halves.
struct EnglishWords {
  // Number to word. The methods look up 0 to 19, the tens, 100 and 1000 with at(), which throws if
  // the table lacks an entry; buildEnglish also needs the million and the billion.
  std::map<long, std::string> w;

  // For 0 to 99. 42 splits into 40 and 2, "forty two" with a space and no hyphen; 40 has no second
  // part.
  std::string below100(int n) const {
    if (n < 20) return w.at(n);
    return w.at(n / 10 * 10) + (n % 10 ? " " + w.at(n % 10) : "");
  }
  // For 0 to 999. 305 gives "three hundred and five", 300 gives "three hundred", 5 gives "five".
  // Zero gives an empty string, so the zero word is set separately in the spelling.
  std::string alone(int n) const {
    const int h = n / 100, r = n % 100;
    std::string s = h ? w.at(h) + " " + w.at(100) : "";
    if (r) s += (h ? " and " : "") + below100(r);
    return s;
  }
  // For 1000 to 2099. The order of the tests matters: 2000 is "two thousand" and 2005 "two
  // thousand five" before the general rules could make them "twenty hundred" and "twenty oh five".
  // After that, 1900 is "nineteen hundred", 1905 "nineteen oh five" and 2024 "twenty twenty four".
  std::string year(int y) const {
    const int c = y / 100, r = y % 100;
    if (y % 1000 == 0) return w.at(y / 1000) + " " + w.at(1000);
    if (y >= 2000 && y < 2010) return w.at(2) + " " + w.at(1000) + " " + w.at(r);
    if (r == 0) return below100(c) + " " + w.at(100);
    if (r < 10) return below100(c) + " oh " + w.at(r);
    return below100(c) + " " + below100(r);
  }
};

Fst letters() { return byteRange('a', 'z') | byteRange('A', 'Z'); }

}  // namespace

LanguageGrammars buildEnglish(const Tables& tables) {
  const EnglishWords en{numberWords(tables, "numbers.tsv")};
  ScaleSpelling spelling;
  spelling.alone = [&](int n) { return en.alone(n); };
  // Writes its own leading space. 1005 ends in " and five"; 1200 ends in " two hundred", because
  // from 100 up alone() places the "and" itself.
  spelling.afterScale = [&](int n) { return (n < 100 ? " and " : " ") + en.alone(n); };
  spelling.thousands = [&](int n) { return en.alone(n) + " " + en.w.at(1000); };
  spelling.millions = [&](int n) { return en.alone(n) + " " + en.w.at(1000000); };
  spelling.billions = [&](int n) { return en.alone(n) + " " + en.w.at(1000000000); };
  spelling.zero = en.w.at(0);

  const Fst sp = spaces();
  const Fst cardinal = cardinalFromDigits(spelling);
  const Fst domain = optimizedAcceptor(inputOf(cardinal));
  // Keeps "1" apart so that singular and plural unit names are chosen by disjoint branches.
  const Fst notOne = difference(domain, optimizedAcceptor(acceptor("1")));
  const Fst integerIn = writtenInteger(domain, {","});
  std::map<int, std::string> digitWords;
  for (int d = 0; d <= 9; ++d) digitWords[d] = en.w.at(d);
  const Fst spelled = digitByDigit(digitWords);
  // Runs on the cardinal's words: everything up to a space is copied and the last word goes
  // through the ordinal table, so 21 passes from "twenty one" to "twenty first".
  const Fst ordinalWords = compose(
      cardinal, optional(star(anyByteExcept("")) + acceptor(" ")) + tables.map("ordinals.tsv"));

  // Shared number fields.
  const Fst negIn = field("negative", cross("-", "true")) | field("positive", cross("+", "true"));
  const Fst negOut = (vfield("negative", remove("true")) + sp + insert("minus ")) |
                     (vfield("positive", remove("true")) + sp + insert("plus "));
  // The integer part may be missing: ".5" is read as "point five". Digits after the point are
  // spoken one by one.
  const Fst decimalIn = optional(negIn) + optional(field("integer_part", integerIn)) + remove(".") +
                        field("fractional_part", digits());
  const Fst decimalOut = optional(negOut) +
                         optional(vfield("integer_part", cardinal) + sp + insert(" ")) +
                         insert("point ") + vfield("fractional_part", spelled);

  // cardinal, decimal, ordinal
  const Fst cardinalIn = token("cardinal", optional(negIn) + field("integer", integerIn));
  const Fst cardinalOut = vclass("cardinal", optional(negOut) + vfield("integer", cardinal));
  const Fst decimalTok = token("decimal", decimalIn);
  const Fst decimalVerb = vclass("decimal", decimalOut);
  const Fst d = digit();
  // Any digits before the last one, as long as they do not end in 1. This keeps "11st" out while
  // "21st" and "1st" match.
  const Fst notOneEnd = optional(star(d) + oneOf("023456789"));
  // The fourth branch takes the teens, such as "11th" and "112th"; the last takes the endings 0
  // and 4 to 9. The suffix is deleted, so only digits reach the field.
  const Fst ordinalShape =
      (notOneEnd + acceptor("1") + remove("st")) | (notOneEnd + acceptor("2") + remove("nd")) |
      (notOneEnd + acceptor("3") + remove("rd")) |
      (optional(star(d)) + acceptor("1") + d + remove("th")) |
      (optional(star(d) + oneOf("023456789")) + oneOf("0456789") + remove("th"));
  // Composing with domain keeps only digit strings that the cardinal can read, which ordinalWords
  // depends on.
  const Fst ordinalIn = token("ordinal", field("integer", compose(ordinalShape, domain)));
  const Fst ordinalOut = vclass("ordinal", vfield("integer", ordinalWords));

  // money: "$5", "$5.50", "£1.01", "US$3". The classifier picks the singular or plural
  // unit words, so the verbalizer only reads the numbers.
  const Fst oneIn = acceptor("1");
  const Fst otherIn = writtenInteger(notOne, {","});
  const Fst minorOne = acceptor("01");
  // Always writes two digits, as the verbalizer expects. A single digit counts tenths: "$5.5"
  // becomes 50 cents, and "$5.1" becomes 10, a plural.
  const Fst minorOther =
      paddedNumberMap(2, 2, 99, [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); }) |
      (oneOf("123456789") + insert("0"));
  Fst moneyIn = nothing();
  for (const auto& row : tables.read("currencies.tsv", 3)) {
    const std::string& sym = row[0];
    // A currency without a minor unit leaves fraction empty, so this branch reads only its whole
    // amounts.
    const bool divided = row.size() >= 5 && !row[3].empty();
    Fst fraction = empty();
    if (divided) {
      // ".01" takes the singular minor unit and other values the plural; ".00" and ".0" are
      // deleted, so "$5.00" is just "five dollars".
      fraction = optional(
          remove(".") +
          ((field("fractional_part", minorOne) + field("minor_currency", insert(row[3]))) |
           (field("fractional_part", minorOther) + field("minor_currency", insert(row[4]))) |
           remove("00") | remove("0")));
    }
    const Fst amount = ((field("integer_part", oneIn) + field("currency", insert(row[1]))) |
                        (field("integer_part", otherIn) + field("currency", insert(row[2])))) +
                       fraction;
    // Here the symbol or code stands first, with or without a space: "$5", "USD 500".
    moneyIn = moneyIn | (remove(sym) + optional(remove(" ")) + amount);
    // Currency codes also follow the amount: "500 USD".
    if (isCurrencyCode(sym)) moneyIn = moneyIn | (amount + remove(" " + sym));
  }
  // "$3.5 million", "$2bn", "€40m": the scale word belongs to the amount, so the unit is said
  // after it in the plural ("three point five million dollars").
  Fst scaleIn = nothing();
  // A leading space is part of the key, so "m" and "tn" must touch the number while "bn" works
  // either way.
  for (const auto& [written, word] :
       std::vector<std::pair<std::string, std::string>>{{" million", "million"},
                                                        {" billion", "billion"},
                                                        {" trillion", "trillion"},
                                                        {"m", "million"},
                                                        {"bn", "billion"},
                                                        {" bn", "billion"},
                                                        {"tn", "trillion"}})
    scaleIn = scaleIn | field("quantity", cross(written, word));
  // A second pass over the currencies, for scaled amounts. The plural is used even for "$1
  // million", said "one million dollars", and the symbol must touch the number.
  for (const auto& row : tables.read("currencies.tsv", 3)) {
    moneyIn = moneyIn | (remove(row[0]) + field("integer_part", integerIn) +
                         optional(remove(".") + field("fractional_part", digits())) + scaleIn +
                         field("currency", insert(row[2])));
  }
  // Letters and spaces only: unit and currency names from the tables must be spelled that way, or
  // their tokens find no verbalizer path.
  const Fst unitWords = plus(letters() | acceptor(" "));
  const Fst moneyTok = token("money", moneyIn);
  // The quantity field separates the two readings. Without it the fraction is a count of minor
  // units, "05" being "five"; with it the fraction is spelled digit by digit after "point".
  const Fst moneyVerb =
      vclass("money",
             vfield("integer_part", cardinal) + sp + insert(" ") + vfield("currency", unitWords) +
                 optional(sp + insert(" ") +
                          vfield("fractional_part",
                                 paddedNumberMap(2, 1, 99, [&](int n) { return en.below100(n); })) +
                          sp + insert(" ") + vfield("minor_currency", unitWords))) |
      vclass("money", vfield("integer_part", cardinal) +
                          optional(sp + insert(" point ") + vfield("fractional_part", spelled)) +
                          sp + insert(" ") + vfield("quantity", unitWords) + sp + insert(" ") +
                          vfield("currency", unitWords));

  // measure: "5 km", "2.5kg", "50%", "-3 °C"
  Fst unitOne = nothing();
  Fst unitMany = nothing();
  Fst gluedOne = nothing();
  Fst gluedMany = nothing();
  for (const auto& row : tables.read("units.tsv", 3)) {
    unitOne = unitOne | field("units", cross(row[0], row[1]));
    unitMany = unitMany | field("units", cross(row[0], row[2]));
    // One-letter units need the space: "5 m" is a measure but "5m" is not matched here. "%" is a
    // single byte but not a letter, so "50%" still works. The cast matters because isalpha is
    // undefined for negative char values.
    const bool singleLetter =
        row[0].size() == 1 && std::isalpha(static_cast<unsigned char>(row[0][0]));
    if (!singleLetter) {
      gluedOne = gluedOne | field("units", cross(row[0], row[1]));
      gluedMany = gluedMany | field("units", cross(row[0], row[2]));
    }
  }
  // Only an exact 1 takes the singular, also with a sign; decimals take the plural, as in "0.5
  // km". decimalIn brings its own optional sign.
  const Fst measureIn =
      token("measure",
            (optional(negIn) + field("integer", oneIn) + ((remove(" ") + unitOne) | gluedOne)) |
                (((optional(negIn) + field("integer", otherIn)) | decimalIn) +
                 ((remove(" ") + unitMany) | gluedMany)));
  const Fst measureOut =
      vclass("measure", ((optional(negOut) + vfield("integer", cardinal)) | decimalOut) + sp +
                            insert(" ") + vfield("units", unitWords));

  // time: "10:30", "9:05 pm", "10pm"
  Fst suffixIn = nothing();
  // The second column must be "AM" or "PM", the only values that suffixOut accepts.
  for (const auto& row : tables.read("time.tsv")) suffixIn = suffixIn | cross(row[0], row[1]);
  // Both "9" and "09" are hours. The padding stays in the field, and hourWords reads both forms.
  const Fst hoursIn = numberMap(0, 23, [](int n) { return std::to_string(n); }) |
                      paddedNumberMap(2, 0, 9, [](int n) { return "0" + std::to_string(n); });
  // Minutes keep their two digits, so "5" after the colon does not match. The same piece reads the
  // seconds further down.
  const Fst minutesIn =
      paddedNumberMap(2, 0, 59, [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); });
  const Fst suffixField = field("suffix", suffixIn);
  // Without minutes a suffix is required and the hour must be 1 to 12, so a bare "10" or "15pm" is
  // not a time.
  const Fst timeIn =
      token("time", (field("hours", hoursIn) + remove(":") + field("minutes", minutesIn) +
                     optional(optional(remove(" ")) + suffixField)) |
                        (field("hours", numberMap(1, 12, [](int n) { return std::to_string(n); })) +
                         optional(remove(" ")) + suffixField));
  const Fst hourWords = numberMap(0, 23, [&](int n) { return en.below100(n); }) |
                        paddedNumberMap(2, 0, 9, [&](int n) { return en.below100(n); });
  // Starts at 1 because 00 has its own branches in timeOut. 05 gives " oh five" and 30 gives "
  // thirty", each with its leading space.
  const Fst minuteWords = paddedNumberMap(
      2, 1, 59, [&](int n) { return n < 10 ? " oh " + en.w.at(n) : " " + en.below100(n); });
  const Fst suffixOut = sp + vfield("suffix", insert(" ") + (acceptor("AM") | acceptor("PM")));
  // Four cases: "9:05 pm" is "nine oh five PM", "10:00" is "ten o'clock", and both "10:00 pm" and
  // "10pm" are "ten PM". The "o'clock" branch has no suffix, so the two are never said together.
  const Fst timeOut =
      vclass("time", vfield("hours", hourWords) +
                         ((sp + vfield("minutes", minuteWords) + optional(suffixOut)) |
                          (sp + vfield("minutes", cross("00", " o'clock"))) |
                          (sp + vfield("minutes", remove("00")) + suffixOut) | suffixOut));

  // date: "January 5, 2024", "5 Jan 2024", "2024-01-05", "01/05/2024", "March 2024", "1999"
  Fst monthNameIn = nothing();
  Fst monthNumberIn = nothing();
  for (const auto& row : tables.read("months.tsv", 3)) {
    // The second column is the spoken month; the columns after it are the written forms that map
    // to it.
    for (std::size_t i = 2; i < row.size(); ++i) monthNameIn = monthNameIn | cross(row[i], row[1]);
    const int n = std::stoi(row[0]);
    monthNumberIn = monthNumberIn | cross(std::to_string(n), row[1]);
    // Months below 10 are read with and without the leading zero.
    if (n < 10) monthNumberIn = monthNumberIn | cross("0" + std::to_string(n), row[1]);
  }
  // Padding is dropped, "05" becoming "5", because dayOut reads plain numbers only.
  const Fst dayNumber = numberMap(1, 31, [](int n) { return std::to_string(n); }) |
                        paddedNumberMap(2, 1, 9, [](int n) { return std::to_string(n); });
  // The suffix is deleted without being compared with the number; the ordinal word comes from the
  // digits.
  const Fst daySuffix = optional(remove("st") | remove("nd") | remove("rd") | remove("th"));
  const Fst dayIn = field("day", dayNumber + daySuffix);
  const Fst yearIn = field("year", numberMap(1000, 2099, [](int n) { return std::to_string(n); }));
  const Fst month = field("month", monthNameIn);
  const Fst monthNum = field("month", monthNumberIn);
  const Fst dayNum = field("day", dayNumber);
  // A first number above 12 cannot be a month, so "25/12/2024" is read day first while
  // "05/01/2024" stays month first.
  const Fst dayLate = field("day", numberMap(13, 31, [](int n) { return std::to_string(n); }));
  // yyyy-mm-dd keeps the written order of its fields; the driver's reordering of fields finds
  // the spoken month-day-year order.
  const Fst isoDate = yearIn + remove("-") + monthNum + remove("-") + dayNum;
  const Fst numericDate = (monthNum + remove("/") + dayNum + remove("/") + yearIn) |
                          (dayLate + remove("/") + monthNum + remove("/") + yearIn);
  const Fst dates =
      token("date",
            (month + remove(" ") + dayIn + optional(optional(remove(",")) + remove(" ") + yearIn)) |
                (dayIn + remove(" ") + month + optional(remove(" ") + yearIn)) |
                (month + remove(" ") + yearIn) | isoDate | numericDate);
  // 2000 and the years 1000 to 1099 are left out and go to other readings; for 2000 the cardinal
  // gives the same "two thousand".
  const Fst bareYear = token(
      "date", field("year", numberMap(1100, 1999, [](int n) { return std::to_string(n); }) |
                                numberMap(2001, 2099, [](int n) { return std::to_string(n); })));
  const Fst yearWords = numberMap(1000, 2099, [&](int y) { return en.year(y); });
  // Lower-case letters only, so the spoken month names in the table must be lower case.
  const Fst monthOut = vfield("month", plus(byteRange('a', 'z')));
  const Fst dayOut = vfield(
      "day", compose(numberMap(1, 31, [](int n) { return std::to_string(n); }), ordinalWords));
  const Fst yearOut = vfield("year", yearWords);
  // The order of the fields picks the phrase: month first gives "january fifth", day first gives
  // "the fifth of january". A year may follow either, or stand alone or after a month.
  const Fst dateOut =
      vclass("date", (monthOut + sp + insert(" ") + dayOut + optional(sp + insert(" ") + yearOut)) |
                         (insert("the ") + dayOut + sp + insert(" of ") + monthOut +
                          optional(sp + insert(" ") + yearOut)) |
                         (monthOut + sp + insert(" ") + yearOut) | yearOut);

  // telephone: "(555) 123-4567", "555-123-4567", "555.123.4567", "555-1234", "+44 20 7946 0958"
  const Fst d3 = d + d + d;
  const Fst d4 = d3 + d;
  // Dots and spaces become "-", the one group separator that phoneDigits understands.
  const Fst sepIn = acceptor("-") | cross(".", "-") | cross(" ", "-");
  // "(555) 123-4567" and "555.123.4567" both come out as 555-123-4567; with parentheses the hyphen
  // is inserted.
  const Fst area =
      (remove("(") + d3 + remove(")") + optional(remove(" ")) + insert("-")) | (d3 + sepIn);
  const Fst northAmerican = area + d3 + sepIn + d4;
  // Seven digits need a real hyphen, so "555 1234" is not taken for a phone number.
  const Fst local = d3 + acceptor("-") + d4;
  const Fst group = repeat(d, 1, 4);
  // Two to six groups of one to four digits each.
  const Fst intlGroups = group + repeat(sepIn + group, 1, 5);
  const Fst countrySep = remove(" ") | remove("-") | remove(".");
  // A country code without "+" is accepted only as "1-" before a ten-digit number. With "+" it has
  // one to three digits and is followed by a separator that is deleted, since the verbalizer
  // inserts its own pause.
  const Fst phoneIn =
      token("telephone", field("number_part", northAmerican | local) |
                             (field("country_code", acceptor("1")) + remove("-") +
                              field("number_part", northAmerican)) |
                             (field("country_code", acceptor("+") + repeat(d, 1, 3)) + countrySep +
                              field("number_part", northAmerican)) |
                             (field("country_code", acceptor("+") + repeat(d, 1, 3)) +
                              (remove(" ") | remove("-")) + field("number_part", intlGroups)) |
                             // a code with a leading zero, digit by digit: "007", "0042"
                             field("number_part", zeroLedDigits()));
  // Puts a space between neighbouring digits and turns "-" into a comma: 555-1234 becomes "five
  // five five, one two three four".
  const Fst phoneDigits = [&] {
    Fst one = nothing();
    for (const auto& [k, v] : digitWords) one = one | cross(std::to_string(k), v);
    return one + star((insert(" ") | cross("-", ", ")) + one);
  }();
  const Fst phoneOut = vclass(
      "telephone", optional(vfield("country_code", optional(cross("+", "plus ")) + phoneDigits) +
                            sp + insert(", ")) +
                       vfield("number_part", phoneDigits));

  // electronic: e-mail and web addresses
  const Fst alnum = letters() | d;
  const Fst userIn = alnum + star(alnum | oneOf("._%+-"));
  // A label may contain hyphens but not start or end with one.
  const Fst label = alnum + optional(star(alnum | acceptor("-")) + alnum);
  const Fst domainIn = label + plus(acceptor(".") + label);
  Fst knownEnding = nothing();
  for (const char* tld :
       {"com", "org", "net", "edu", "gov", "io", "co", "uk", "us", "info", "dev", "app", "ai"})
    knownEnding = knownEnding | acceptor(tld);
  const Fst protocol = acceptor("http://") | acceptor("https://");
  const Fst pathIn = acceptor("/") + star(alnum | oneOf("/._-~%?=&+#"));
  const Fst emailIn = field("username", userIn) + remove("@") + field("domain", domainIn);
  const Fst urlIn =
      (field("protocol", protocol) + field("domain", domainIn) + optional(field("path", pathIn))) |
      (field("domain", acceptor("www.") + domainIn) + optional(field("path", pathIn))) |
      (field("domain", plus(label + acceptor(".")) + knownEnding) +
       optional(field("path", pathIn)));
  const Fst electronicIn = token("electronic", emailIn | urlIn);
  Fst symbolWords = nothing();
  for (const auto& row : tables.read("electronic.tsv"))
    symbolWords = symbolWords | cross(row[0], row[1]);
  // Each piece costs 0.1, so a run of letters is cheapest as one word: "com" costs 0.1 whole and
  // 0.3 split into three letters.
  const Fst item = weighted(plus(letters()), 0.1f) | weighted(digitByDigit(digitWords), 0.1f) |
                   weighted(symbolWords, 0.1f);
  const Fst spokenAddress = item + star(insert(" ") + item);
  const Fst domainOut = optional(cross("www.", "WWW dot ")) + spokenAddress;
  const Fst protocolOut =
      (cross("http://", "HTTP colon slash slash") | cross("https://", "HTTPS colon slash slash"));
  // A username field leads to the "at" reading; web addresses take the other branch, where
  // protocol and path are optional.
  const Fst electronicOut = vclass(
      "electronic",
      (vfield("username", spokenAddress) + sp + insert(" at ") + vfield("domain", domainOut)) |
          (optional(vfield("protocol", protocolOut) + sp + insert(" ")) +
           vfield("domain", domainOut) +
           optional(sp + insert(" ") + vfield("path", spokenAddress))));

  // ZIP codes after a state ("NY 10001", "CA 94103-1234") or the word ZIP are read digit by
  // digit, like a telephone number.
  Fst zipLead = nothing();
  for (const char* state :
       {"AL", "AK", "AZ",  "AR",  "CA",  "CO",       "CT",       "DE",       "DC",      "FL",
        "GA", "HI", "ID",  "IL",  "IN",  "IA",       "KS",       "KY",       "LA",      "ME",
        "MD", "MA", "MI",  "MN",  "MS",  "MO",       "MT",       "NE",       "NV",      "NH",
        "NJ", "NM", "NY",  "NC",  "ND",  "OH",       "OK",       "OR",       "PA",      "RI",
        "SC", "SD", "TN",  "TX",  "UT",  "VT",       "VA",       "WA",       "WV",      "WI",
        "WY", "PR", "ZIP", "Zip", "zip", "ZIP code", "zip code", "Zip code", "ZIP Code"})
    zipLead = zipLead | acceptor(state);
  // The state is copied as a word of its own and the code becomes a telephone token, so phoneOut
  // speaks it. The hyphen of "94103-1234" is kept and gives a pause.
  const Fst zipIn = nameToken(zipLead) + remove(" ") +
                    token("telephone", field("number_part", d4 + d + optional(acceptor("-") + d4)));

  // ranges: "10-20" ten to twenty
  const Fst dash = remove("-") | remove("\u2013");
  // Years stay years: "1990-2000" nineteen ninety to two thousand, "2010-15" twenty ten to fifteen.
  const Fst years = numberMap(1000, 2099, [](int n) { return std::to_string(n); });
  // "1990-2000" fits both branches, and the -0.05 makes the year reading the cheaper one. In
  // "2010-15" the two-digit end goes into the plain end field and is read as a number.
  const Fst rangeIn =
      token("range", field("start", integerIn) + dash + field("end", integerIn)) |
      weighted(
          token("range",
                field("start_year", years) + dash +
                    (field("end_year", years) |
                     field("end", numberMap(10, 99, [](int n) { return std::to_string(n); })))),
          -0.05f);
  // The field name decides the reading: start and end as cardinals, start_year and end_year as
  // years.
  const Fst rangeOut =
      vclass("range", ((vfield("start", cardinal) | vfield("start_year", yearWords)) + sp +
                       insert(" to ") + (vfield("end", cardinal) | vfield("end_year", yearWords))));

  // times with seconds: "10:30:15" ten hours thirty minutes and fifteen seconds
  auto counted = [&](int from, int to, const std::string& unit) {
    // Reads exactly two digits and adds "s" except for 1: "01" gives "one minute", "15" gives
    // "fifteen minutes".
    return paddedNumberMap(2, from, to, [&, unit](int n) {
      return en.below100(n) + " " + unit + (n == 1 ? "" : "s");
    });
  };
  const Fst secondsTimeIn =
      token("time", field("hours", hoursIn) + remove(":") + field("minutes", minutesIn) +
                        remove(":") + field("seconds", minutesIn));
  // Shares the class and two fields with timeOut; the seconds field keeps them apart. Zero parts
  // are spoken, so "10:00:05" is "ten hours zero minutes and five seconds". Hours below 10 may be
  // padded or not.
  const Fst secondsTimeOut = vclass(
      "time", vfield("hours", counted(0, 9, "hour") |
                                  numberMap(0, 23,
                                            [&](int n) {
                                              return en.below100(n) + (n == 1 ? " hour" : " hours");
                                            })) +
                  sp + insert(" ") + vfield("minutes", counted(0, 59, "minute")) + sp +
                  insert(" and ") + vfield("seconds", counted(0, 59, "second")));

  // fractions: "1/2" one half, "3/4" three quarters, "2/3" two thirds, "5 1/2" five and a half
  const auto ordinalTable = tables.read("ordinals.tsv");
  // Replaces only the last word by its ordinal, so "five" becomes "fifth"; a word that the table
  // lacks gets "th" added.
  auto ordinalOf = [&](int n) {
    std::string words = en.alone(n);
    const std::size_t space = words.rfind(' ');
    const std::string last = words.substr(space == std::string::npos ? 0 : space + 1);
    for (const auto& row : ordinalTable) {
      if (row[0] == last) return words.substr(0, words.size() - last.size()) + row[1];
    }
    return words + "th";
  };
  std::vector<MapEntry> fractionEntries;
  std::vector<MapEntry> mixedEntries;
  std::vector<MapEntry> glyphEntries;
  for (int den = 2; den <= 16; ++den) {
    // 2 and 4 have names of their own, and "halves" is the one plural not made by adding "s".
    const std::string single = den == 2 ? "half" : den == 4 ? "quarter" : ordinalOf(den);
    const std::string many = den == 2 ? "halves" : single + "s";
    // Fractions are not reduced: "2/4" is read "two quarters".
    for (int num = 1; num < den; ++num) {
      const std::string written = std::to_string(num) + "/" + std::to_string(den);
      const std::string alone = en.alone(num) + " " + (num == 1 ? single : many);
      // After an integer a numerator of 1 is said as "a": "1/2" alone is "one half", "5 1/2" is
      // "five and a half".
      const std::string mixed = num == 1 ? "a " + single : en.alone(num) + " " + many;
      fractionEntries.push_back({written, alone});
      mixedEntries.push_back({written, mixed});
      // "½ cup", "1½ cups" and "1 ½ cups" as well
      if (auto glyph = vulgarFraction(num, den)) {
        fractionEntries.push_back({*glyph, alone});
        glyphEntries.push_back({*glyph, mixed});
      }
    }
  }
  // A written "n/d" needs a space after the integer, since "51/2" could not be told apart from "5
  // 1/2". A glyph marks its own start, so "1½" needs none.
  const Fst fractionIn =
      token("fraction", field("value", stringMap(fractionEntries))) |
      token("fraction", field("integer_part", integerIn) + remove(" ") +
                            field("value", stringMap(mixedEntries))) |
      token("fraction", field("integer_part", integerIn) + optional(remove(" ")) +
                            field("value", stringMap(glyphEntries)));
  // The value already holds spoken words and is copied; only the integer part is still digits.
  const Fst fractionOut =
      vclass("fraction", optional(vfield("integer_part", cardinal) + sp + insert(" and ")) +
                             vfield("value", plus(anyByteExcept("\""))));

  // decades: "1990s" nineteen nineties, "'80s" and "80s" eighties
  auto plural = [](std::string words) {
    // "eighty" becomes "eighties", "nineteen hundred" becomes "nineteen hundreds".
    if (!words.empty() && words.back() == 'y') return words.substr(0, words.size() - 1) + "ies";
    return words + "s";
  };
  std::vector<MapEntry> decadeEntries;
  // The spoken words are stored in the token itself: "1990s" holds "nineteen nineties", and
  // decadeOut only copies them.
  for (int y = 1000; y <= 2090; y += 10)
    decadeEntries.push_back({std::to_string(y) + "s", plural(en.year(y))});
  // Starts at 20, so "10s" is not a decade. The apostrophe may be the ASCII or the typographic
  // one.
  for (int t = 20; t <= 90; t += 10) {
    decadeEntries.push_back({std::to_string(t) + "s", plural(en.w.at(t))});
    decadeEntries.push_back({"'" + std::to_string(t) + "s", plural(en.w.at(t))});
    decadeEntries.push_back({"\u2019" + std::to_string(t) + "s", plural(en.w.at(t))});
  }
  const Fst decadeIn = token("date", field("decade", stringMap(decadeEntries)));
  const Fst decadeOut = vclass("date", vfield("decade", plus(anyByteExcept("\""))));

  // roman numerals: a ruler's "Henry VIII" the eighth; after any other capitalized word a
  // number ("World War II" two, "Part III" three). A lone "I" after a name is the pronoun far
  // more often ("John I think"); Malcolm X is no king; a heading also takes small letters
  // ("Part iii", "section xii").
  const Fst romanLetters = oneOf("IVXLCDM");
  // Drops a lone "I" and keeps numerals with values from 1 to 50; used for rulers only.
  const Fst roman =
      compose(difference(optimizedAcceptor(plus(romanLetters)), optimizedAcceptor(acceptor("I"))),
              romanToDigits(1, 50));
  Fst regnalNames = nothing();
  for (const auto& row : tables.read("regnal_names.tsv", 1))
    regnalNames = regnalNames | acceptor(row[0]);
  const Fst capitalized = byteRange('A', 'Z') + star(letters());
  const Fst headings = anyOf({"Part", "part", "Class", "class", "Chapter", "chapter", "Article",
                              "article", "Section", "section", "Paragraph", "paragraph"});
  // Raises small letters to capitals so that romanToDigits can read them; a mix such as "xI" fits
  // neither this nor the capital form.
  const Fst lowerRoman =
      star(cross("i", "I") | cross("v", "V") | cross("x", "X") | cross("l", "L") | cross("c", "C"));
  // The negative weights settle overlaps with the general rule for capitalized words. A known
  // ruler's name wins with an ordinal, and "Malcolm X" stays as written. The general rule needs at
  // least two letters, so a single "V" or "X" counts only after a ruler's name or a heading.
  const Fst romanIn =
      weighted(nameToken(regnalNames) + remove(" ") +
                   token("ordinal", field("integer", roman) + field("regnal", insert("true"))),
               -0.1f) |
      weighted(nameToken(acceptor("Malcolm")) + remove(" ") + nameToken(acceptor("X")), -0.3f) |
      (nameToken(capitalized) + remove(" ") +
       token("cardinal",
             field("integer", compose(repeat(romanLetters, 2, 8), romanToDigits(2, 39))))) |
      weighted(nameToken(headings) + remove(" ") +
                   token("cardinal", field("integer", compose(lowerRoman | star(romanLetters),
                                                              romanToDigits(1, 39)))),
               -0.05f);
  // The regnal field is deleted unspoken; it only separates "the eighth" from the plain ordinal
  // reading.
  const Fst regnalOut = vclass("ordinal", insert("the ") + vfield("integer", ordinalWords) + sp +
                                              vfield("regnal", remove("true")));

  // abbreviations and titles
  const auto abbreviated = abbreviations(tables.read("abbreviations.tsv"));
  // The street readings added below cost 1.5 more, so when "St." stands between two capitalized
  // words the saint reading is cheaper.
  Fst abbreviationIn = abbreviated.anywhere;
  // "St." is a saint before a name and a street after one.
  abbreviationIn =
      abbreviationIn | (nameToken(cross("St.", "saint")) + remove(" ") + nameToken(capitalized)) |
      weighted(nameToken(capitalized) + remove(" ") +
                   (nameToken(cross("St.", "street")) | nameToken(cross("St", "street")) |
                    nameToken(cross("Rd.", "road")) | nameToken(cross("Dr.", "drive"))),
               1.5f);

  // Where several classes read the same text, the lower cost wins: "555-1234" fits both a phone
  // number at 0.85 and a range at 0.88, and becomes a phone number. Keep the gaps in mind when
  // changing a value, as the small weights inside rangeIn depend on them.
  const Fst cores =
      weighted(cardinalIn, cost::kClass) | weighted(zipIn, 2.3f) | weighted(decimalTok, 0.9f) |
      weighted(ordinalIn, 0.9f) | weighted(moneyTok, 0.8f) | weighted(measureIn, 0.8f) |
      weighted(timeIn, 0.8f) | weighted(dates, 0.8f) | weighted(bareYear, 0.95f) |
      weighted(phoneIn, 0.85f) | weighted(electronicIn, 0.85f) | weighted(rangeIn, 0.88f) |
      weighted(secondsTimeIn, 0.8f) | weighted(fractionIn, 0.85f) | weighted(decadeIn, 0.8f);
  LanguageGrammars g;
  // Readings that can span several words are kept apart from the single-word cores.
  const Fst phrases = weighted(romanIn, 2.3f) | weighted(abbreviationIn, 1.4f);
  g.classify = spacedSentence(cores, weighted(abbreviated.inside, 1.3f), phrases);
  // A class must appear in this union to be spoken. ZIP codes use phoneOut and bare years use
  // dateOut, so they add no verbalizer of their own.
  g.verbalize = verbalizer(cardinalOut | decimalVerb | ordinalOut | moneyVerb | measureOut |
                           timeOut | dateOut | phoneOut | electronicOut | rangeOut |
                           secondsTimeOut | fractionOut | decadeOut | regnalOut);
  g.postprocess = passThroughWith(nothing());
  return g;
}

}  // namespace textproc::grammars
