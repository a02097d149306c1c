/*
 * Builds the Hindi grammars: one tags written numbers, money, dates, times and the like, one turns
 * the tags into words, and one tidies the result. The number readings are filled first, because
 * the shared class builders take them, and their input is then widened to Indian grouping and
 * Devanagari digits. Later blocks add a tagger and its verbalizer to parts, with a cost that ranks
 * them against other readings. The field names and values a tagger writes must be those its
 * verbalizer reads. The sentence grammars are assembled from parts last, so additions must come
 * before that.
 */
#include "Classes.h"
#include "Languages.h"

namespace textproc::grammars {
namespace {

struct HindiWords {
  // Must hold 0 to 100 and the scales 1000, 100000, 10000000 and 1000000000, since lookups use at,
  // which throws for an absent key.
  std::map<long, std::string> w;

  // Says 567 as the words for 5, 100 and 67. Zero gives an empty string, so callers treat it
  // separately; n must be below 1000.
  std::string below1000(int n) const {
    const int h = n / 100, r = n % 100;
    std::string s = h ? w.at(h) + " " + w.at(100) : "";
    if (r) s += (h ? " " : "") + w.at(r);
    return s;
  }
  // Says a year in hundreds: 1947 is the words for 19, 100 and 47. An empty result, for 2000
  // onwards and whole thousands, tells the caller to count in thousands.
  std::string year(int y) const {
    if (y >= 2000 || y % 1000 == 0) return "";
    return w.at(y / 100) + " " + w.at(100) + (y % 100 ? " " + w.at(y % 100) : "");
  }
};

// Indian grouping: the last three digits, then two-digit groups of thousands, lakhs, crores
// and arabs ("12,34,567": बारह लाख चौंतीस हज़ार पाँच सौ सड़सठ).
Fst indianCardinal(const HindiWords& hi) {
  // The leading group has no space before it; later groups bring their own, so a group of zeros
  // can vanish without leaving a gap.
  auto lead = [&](long scale) {
    return numberMap(1, 99, [&, scale](int k) { return hi.w.at(k) + " " + hi.w.at(scale); });
  };
  auto pair = [&](long scale) {
    return remove("00") | paddedNumberMap(2, 1, 99, [&, scale](int k) {
             return " " + hi.w.at(k) + " " + hi.w.at(scale);
           });
  };
  const Fst last3 =
      remove("000") | paddedNumberMap(3, 1, 999, [&](int k) { return " " + hi.below1000(k); });
  const Fst thousands = pair(1000) + last3;
  const Fst lakhs = pair(100000) + thousands;
  const Fst crores = pair(10000000) + lakhs;
  // The length of the number picks the alternative: 1 to 3 digits, 4 to 5, 6 to 7, 8 to 9, or 10
  // to 11. 10000005 splits into 1, 00, 00 and 005, and only the first and last groups are spoken.
  return optimizedTransducer(numberMap(1, 999, [&](int k) { return hi.below1000(k); }) |
                             cross("0", hi.w.at(0)) | (lead(1000) + last3) |
                             (lead(100000) + thousands) | (lead(10000000) + lakhs) |
                             (lead(1000000000) + crores));
}

}  // namespace

LanguageGrammars buildHindi(const Tables& tables) {
  const HindiWords hi{numberWords(tables, "numbers.tsv")};
  NumberReadings r;
  r.cardinal = indianCardinal(hi);
  r.masculine = r.cardinal;
  r.feminine = r.cardinal;
  std::map<int, std::string> digitWords;
  for (int d = 0; d <= 9; ++d) digitWords[d] = hi.w.at(d);
  r.fraction = digitByDigit(digitWords);
  r.minus = "\u090B\u0923";                    // ऋण
  r.plus = "\u092A\u094D\u0932\u0938";         // प्लस, as telephone numbers say it
  r.point = "\u0926\u0936\u092E\u0932\u0935";  // दशमलव
  r.decimalSeparator = ".";
  completeReadings(r, {","});
  // Also "1,00,000" (lakh grouping) and Devanagari digits, which the tags carry as ASCII.
  const Fst d = digit();
  // "12,34,567" takes 12 from the repeat, ",34" from the star and ",567" from the tail, leaving
  // 1234567. The star may match nothing, so "12,345" passes too.
  const Fst indianGrouping = repeat(d, 1, 2) + star(remove(",") + d + d) + remove(",") + d + d + d;
  r.integerIn = r.integerIn | compose(indianGrouping, r.domain);
  r.otherIn = r.otherIn | compose(indianGrouping, r.notOne);
  Fst devanagari = nothing();
  for (int k = 0; k <= 9; ++k) {
    // Devanagari digits are U+0966 to U+096F, so only the last UTF-8 byte changes: 5 is E0 A5 AB,
    // as 0xA6 + 5 = 0xAB.
    const std::string dev = {'\xE0', '\xA5', static_cast<char>(0xA6 + k)};
    devanagari = devanagari | cross(dev, std::to_string(k));
  }
  const Fst toAscii = star(devanagari | d | oneOf(","));
  // Comes after the grouping step so that Devanagari digits get it as well: "१,००,०००" becomes
  // "1,00,000" and then 100000.
  r.integerIn = finished(r.integerIn | compose(toAscii, r.integerIn));
  r.otherIn = finished(r.otherIn | compose(toAscii, r.otherIn));

  LanguageGrammarsParts parts;
  parts.add(cardinalClass(r), cost::kClass);
  parts.add(decimalClass(r), 0.9f);
  parts.add(moneyClass(r, tables.read("currencies.tsv", 4), true), 0.8f);
  parts.add(measureClass(r, tables.read("units.tsv", 4)), 0.8f);
  // "₹5 करोड़": पाँच करोड़ रुपये.
  parts.add(scaledMoneyClass(r, r.cardinal, tables.read("currencies.tsv", 4),
                             {tables.read("money_scales.tsv", 3), "", false, true}),
            0.75f);
  // Telephone numbers, digit by digit in their groups: "98765 43210", "9876543210" (a mobile
  // number), "011-23456789", "+91 98765 43210".
  {
    const Fst sep = cross(" ", "-") | acceptor("-");
    // Ten digits starting with 6 to 9, split five and five. An unbroken number gets the hyphen
    // inserted: "9876543210" becomes 98765-43210, so the verbalizer sees the same groups either
    // way.
    const Fst mobile = oneOf("6789") + repeat(d, 4, 4) + (sep | insert("-")) + repeat(d, 5, 5);
    const Fst landline = acceptor("0") + repeat(d, 2, 4) + sep + repeat(d, 6, 8);
    const Fst international = acceptor("+") + repeat(d, 1, 3) + cross(" ", "-") +
                              (mobile | (repeat(d, 1, 5) + repeat(sep + repeat(d, 2, 8), 1, 3)));
    parts.add(telephoneClass(mobile | landline | international, digitGroup(digitWords),
                             "\u092A\u094D\u0932\u0938"),
              0.85f);
    parts.add({zeroLedCode(), nothing()}, 0.9f);
  }
  const Fst sp = spaces();

  // ordinals: "1ला", "2रा", "5वाँ", "21वीं". The written ending gives the form said: पहला before
  // a masculine noun, पहले in the oblique case, पहली before a feminine one ("1ली कक्षा").
  const auto own = numberWords(tables, "ordinals.tsv");
  struct OrdinalForm {
    const char* form;
    std::vector<const char*> suffixes;
    const char* ownEnding;    // replaces the final ा of पहला, दूसरा, ...
    const char* otherEnding;  // after the number: वाँ, वें, वीं
  };
  const std::vector<OrdinalForm> forms = {
      {"m",
       {"\u0932\u093E", "\u0930\u093E", "\u0925\u093E", "\u0920\u093E", "\u0935\u093E\u0901",
        "\u0935\u093E\u0902"},
       "\u093E",
       "\u0935\u093E\u0901"},
      {"o",
       {"\u0932\u0947", "\u0930\u0947", "\u0925\u0947", "\u0920\u0947", "\u0935\u0947\u0902"},
       "\u0947",
       "\u0935\u0947\u0902"},
      {"f",
       {"\u0932\u0940", "\u0930\u0940", "\u0925\u0940", "\u0920\u0940", "\u0935\u0940\u0902"},
       "\u0940",
       "\u0935\u0940\u0902"}};
  Fst ordinalIn = nothing();
  Fst ordinalOut = nothing();
  for (const auto& f : forms) {
    Fst suffix = nothing();
    for (const char* s : f.suffixes) suffix = suffix | remove(s);
    // A listed ending is accepted after any number from 1 to 999 and dropped; only the form letter
    // is kept, so "21वीं" gives integer 21 and form f.
    ordinalIn =
        ordinalIn | (field("integer", numberMap(1, 999, [](int n) { return std::to_string(n); })) +
                     suffix + field("form", insert(f.form)));
    const std::string ownEnding = f.ownEnding, otherEnding = f.otherEnding;
    // The number is spoken before the form letter is read. Each alternative accepts only its own
    // letter, so that letter decides which ending survives.
    ordinalOut =
        ordinalOut | (vfield("integer", numberMap(1, 999,
                                                  [&](int n) {
                                                    auto it = own.find(n);
                                                    if (it == own.end())
                                                      return hi.below1000(n) + otherEnding;
                                                    // drop the final ा (3 bytes)
                                                    const std::string& w = it->second;
                                                    // The table word must end in ा, since three bytes
                                                    // are cut whatever they are: पहला loses its vowel
                                                    // and with ी becomes पहली.
                                                    return w.substr(0, w.size() - 3) + ownEnding;
                                                  })) +
                      sp + vfield("form", remove(f.form)));
  }
  parts.add({token("ordinal", ordinalIn), vclass("ordinal", ordinalOut)}, 0.9f);

  // Halves as said: "½ किलो" आधा किलो, "1½" डेढ़, "2 1/2" ढाई, "3½" साढ़े तीन.
  {
    std::vector<MapEntry> halves;
    auto both = [&](const std::string& whole, const std::string& words) {
      halves.push_back({whole + "\u00BD", words});
      halves.push_back({whole.empty() ? "1/2" : whole + " 1/2", words});
    };
    both("", "\u0906\u0927\u093E");         // आधा
    both("1", "\u0921\u0947\u0922\u093C");  // डेढ़
    both("2", "\u0922\u093E\u0908");        // ढाई
    for (int n = 3; n <= 99; ++n)
      both(std::to_string(n), "\u0938\u093E\u0922\u093C\u0947 " + hi.w.at(n));  // साढ़े
    // The tag already holds the spoken words, so the verbalizer copies them up to the closing
    // quote. The cost is below the fraction class's 0.85, which favours आधा for "1/2".
    parts.add({token("fraction", field("spoken", stringMap(halves))),
               vclass("fraction", vfield("spoken", plus(anyByteExcept("\""))))},
              0.8f);
  }

  // dates: "15/08/1947", "15-08-1947", "15 अगस्त 1947", "2024-01-05"
  Fst monthName = nothing();
  Fst monthNumber = nothing();
  for (const auto& row : tables.read("months.tsv", 3)) {
    // Column 0 is the month's number, column 1 the name said, and the columns from 2 on are
    // accepted spellings.
    for (std::size_t i = 2; i < row.size(); ++i) monthName = monthName | cross(row[i], row[1]);
    const int n = std::stoi(row[0]);
    monthNumber = monthNumber | cross(std::to_string(n), row[1]);
    if (n < 10) monthNumber = monthNumber | cross("0" + std::to_string(n), row[1]);
  }
  const Fst dayNumber = numberMap(1, 31, [](int n) { return std::to_string(n); }) |
                        paddedNumberMap(2, 1, 9, [](int n) { return std::to_string(n); });
  const Fst year = field("year", numberMap(1000, 2099, [](int n) { return std::to_string(n); }));
  const Fst day = field("day", dayNumber);
  // Both separators must agree, so "15/08-1947" does not match. Only the layout with a month name
  // may omit the year.
  const Fst dateIn =
      (day + remove("/") + field("month", monthNumber) + remove("/") + year) |
      (day + remove("-") + field("month", monthNumber) + remove("-") + year) |
      (day + remove(" ") + field("month", monthName) + optional(remove(" ") + year)) |
      (year + remove("-") + field("month", monthNumber) + remove("-") + day);
  const Fst yearWords = numberMap(1000, 2099, [&](int y) {
    const std::string hundreds = hi.year(y);
    if (!hundreds.empty()) return hundreds;
    // Reached for 1000 and for 2000 to 2099: 2024 is the words for 2, 1000 and 24, while 2000
    // stops after the thousand.
    return hi.w.at(y / 1000) + " " + hi.w.at(1000) + (y % 1000 ? " " + hi.below1000(y % 1000) : "");
  });
  // The tagger has already written the month's spoken name, so it is copied here; as the space is
  // excluded too, that name must be a single word.
  const Fst dateOut = vfield("day", numberMap(1, 31, [&](int n) { return hi.w.at(n); })) + sp +
                      insert(" ") + vfield("month", plus(anyByteExcept("\" "))) +
                      optional(sp + insert(" ") + vfield("year", yearWords));
  parts.add({token("date", dateIn), vclass("date", dateOut)}, 0.8f);

  // times: "10:30" (दस बजकर तीस मिनट), "10:00" (दस बजे)
  const Fst hoursIn = numberMap(0, 24, [](int n) { return std::to_string(n); }) |
                      paddedNumberMap(2, 0, 9, [](int n) { return std::to_string(n); });
  // The leading zero is dropped, so "00" becomes 0, the value for which timeOut says only बजे.
  const Fst minutesIn = paddedNumberMap(2, 0, 59, [](int n) { return std::to_string(n); });
  // बजे after a written time is part of its reading ("10:30 बजे" दस बजकर तीस मिनट).
  const Fst timeIn = field("hours", hoursIn) + remove(":") + field("minutes", minutesIn) +
                     optional(remove(" \u092C\u091C\u0947"));
  const Fst hourWords = numberMap(0, 24, [&](int n) { return hi.w.at(n); });
  const Fst timeOut =
      vfield("hours", hourWords) + sp +
      vfield("minutes", cross("0", " \u092C\u091C\u0947") | numberMap(1, 59, [&](int n) {
                          return " \u092C\u091C\u0915\u0930 " + hi.w.at(n) +
                                 " \u092E\u093F\u0928\u091F";
                        }));
  parts.add({token("time", timeIn), vclass("time", timeOut)}, 0.8f);

  // ranges "10-20" दस से बीस; fractions "3/4" तीन चौथाई; times with seconds.
  parts.add(rangeClass(r, "\u0938\u0947"), 0.88f);
  parts.add(fractionClass(r, r.cardinal, tables.read("fractions.tsv", 3)), 0.85f);
  parts.add(
      {token("time", field("hours", hoursIn) + remove(":") + field("minutes", minutesIn) +
                         remove(":") + field("seconds", minutesIn)),
       vclass("time", vfield("hours", hourWords) + sp + insert(" \u092C\u091C\u0915\u0930 ") +
                          vfield("minutes", numberMap(0, 59,
                                                      [&](int n) {
                                                        // Minute 0 is spoken here, unlike in timeOut:
                                                        // 10:00:05 gives the hour, zero minutes and five
                                                        // seconds.
                                                        return hi.w.at(n) +
                                                               " \u092E\u093F\u0928\u091F";
                                                      })) +
                          sp + insert(" ") +
                          vfield("seconds", numberMap(0, 59,
                                                      [&](int n) {
                                                        return hi.w.at(n) +
                                                               " \u0938\u0947\u0915\u0902\u0921";
                                                      })))},
      0.8f);

  // Titles and abbreviations.
  const auto abbreviated = abbreviations(tables.read("abbreviations.tsv"));
  parts.addPhrase({abbreviated.anywhere, nothing()}, 1.4f);
  // The union keeps what nonFinal already holds, and the extra cost falls on the abbreviations
  // alone.
  parts.nonFinal = parts.nonFinal | weighted(abbreviated.inside, 1.3f);

  LanguageGrammars g;
  g.classify = spacedSentence(parts.cores, parts.nonFinal, parts.phrases);
  g.verbalize = verbalizer(parts.bodies);
  // The danda is split off a number like any mark, and the driver puts its spaces back only
  // around ASCII punctuation.
  g.postprocess = passThroughWith(cross(" \u0964", "\u0964") | cross(" \u0965", "\u0965"));
  return g;
}

}  // namespace textproc::grammars
