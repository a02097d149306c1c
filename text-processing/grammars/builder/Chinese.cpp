#include "CjkNumbers.h"
#include "Classes.h"
#include "Languages.h"
#include "Numbers.h"

namespace textproc::grammars {
namespace {

// One group of four digits: zeros inside are read once (一千零五), a leading one before ten
// is dropped at the start of a number (十五), and two before a thousand is 两.
std::string group(const std::map<long, std::string>& w, int n, bool leading) {
  std::string s;
  bool started = false, zero = false;
  int rest = n;
  for (long unit : {1000L, 100L, 10L, 1L}) {
    const int d = rest / static_cast<int>(unit);
    rest %= static_cast<int>(unit);
    if (d == 0) {
      zero = zero || started;
      continue;
    }
    if (zero) s += w.at(0);
    zero = false;
    std::string digitWord = w.at(d);
    if (d == 2 && unit == 1000) digitWord = "\u4E24";
    if (d == 1 && unit == 10 && !started && leading) digitWord.clear();
    s += digitWord + (unit > 1 ? w.at(unit) : "");
    started = true;
  }
  return s;
}

}  // namespace

LanguageGrammars buildChinese(const Tables& tables) {
  const auto w = numberWords(tables, "numbers.tsv");
  GroupSpelling spelling{[&](int n) { return n == 2 ? std::string("\u4E24") : group(w, n, true); },
                         [&](int n) { return (n < 1000 ? w.at(0) : "") + group(w, n, false); },
                         w.at(10000), w.at(100000000), w.at(0)};
  const Fst cardinal = groupedCardinal(spelling);
  const Fst domain = optimizedAcceptor(inputOf(cardinal));
  // A number on its own says 二 for two; 两 only before a unit.
  Fst integerIn = writtenInteger(domain, {","});
  integerIn =
      finished(integerIn | compose(star(fullWidthDigits() | digit() | oneOf(",")), integerIn));
  std::map<int, std::string> digitWords;
  for (int d = 0; d <= 9; ++d) digitWords[d] = w.at(d);
  const Fst spelled = digitByDigit(digitWords, "");
  const Fst sp = spaces();
  const std::string point = "\u70B9";  // 点

  const Fst fraction = remove(".") + field("fractional_part", digits());
  const Fst unitWord = plus(anyByteExcept("\""));
  const Fst standalone = weighted(cross("2", w.at(2)), -0.01f) | cardinal;

  Fst classes = nothing();
  Fst bodies = nothing();
  auto add = [&](const Fst& in, const Fst& out, float cost) {
    classes = classes | weighted(in, cost);
    bodies = bodies | out;
  };
  // Cardinals, decimals, ordinals, money and measures share one copy of the number reading:
  // the verbalizer reads any of their openings, the number, then any of their endings (it
  // accepts mixtures the classifier never writes, which costs nothing).
  const Fst negative = optional((vfield("negative", cross("true", "\u8D1F")) |   // 负
                                 vfield("positive", cross("true", "\u6B63"))) +  // 正
                                sp);
  auto opening = [&](const std::string& cls, const std::string& key) {
    return remove(cls) + sp + remove("{") + sp + negative + remove(key + ":") + sp + remove("\"");
  };
  const Fst openings = opening("cardinal", "integer") | opening("decimal", "integer_part") |
                       opening("money", "integer_part") | opening("measure", "integer_part") |
                       (opening("ordinal", "integer") + insert("\u7B2C")) |
                       // Percent is said before the number: 50% is 百分之五十.
                       (remove("measure") + sp + remove("{") + sp + vfield("units", unitWord) + sp +
                        remove("integer_part:") + sp + remove("\""));
  const Fst endings =
      remove("\"") + optional(sp + insert("\u70B9") + vfield("fractional_part", spelled)) +
      optional(sp + vfield("quantity", unitWord)) +
      optional(sp + (vfield("currency", unitWord) | vfield("units", unitWord))) + sp + remove("}");
  // Before a measure word two is 两 (两本书, 两万人): such a count reads the number without
  // preferring 二. The count takes the text after the measure word up to the next number, so
  // that it costs less than a number and a run, but more than that when it would split a
  // number ("22个").
  bodies =
      (openings + standalone + endings) | (opening("counted", "integer") + cardinal + remove("\"") +
                                           sp + vfield("measure", unitWord) + sp + remove("}"));
  // A minus sign before a number (ASCII, the minus sign or the full-width one) is said 负, a
  // plus sign 正.
  // (A sign is taken with the number rather than left with the text before it.)
  const Fst sign = weighted(
      field("negative", cross("-", "true") | cross("\u2212", "true") | cross("\uFF0D", "true")) |
          field("positive", cross("+", "true") | cross("\uFF0B", "true")),
      -0.05f);
  classes =
      weighted(token("cardinal", optional(sign) + field("integer", integerIn)), cost::kClass) |
      weighted(token("decimal", optional(sign) + field("integer_part", integerIn) + fraction),
               0.9f) |
      weighted(token("ordinal", remove("\u7B2C") + field("integer", integerIn)), 0.9f);
  Fst measureWords = nothing();
  for (const auto& row : tables.read("measure_words.tsv", 1))
    measureWords = measureWords | acceptor(row[0]);
  classes = classes |
            weighted(token("counted", field("integer", compose(integerIn, acceptor("2"))) +
                                          field("measure", measureWords + optional(unspacedRun()))),
                     2.0f);
  Fst money = nothing();
  for (const auto& row : tables.read("currencies.tsv")) {
    // "$35亿": 三十五亿美元, the scale character before the currency.
    money =
        money | (remove(row[0]) + field("integer_part", integerIn) + optional(fraction) +
                 optional(weighted(
                     field("quantity", anyOf({"\u4E07", "\u4EBF", "\u5343\u4E07", "\u767E\u4E07"})),
                     -0.1f)) +
                 field("currency", insert(row[1])));
    // Currency codes also follow the amount: "500 USD", "500USD".
    if (isCurrencyCode(row[0])) {
      money = money | (field("integer_part", integerIn) + optional(fraction) +
                       optional(remove(" ")) + remove(row[0]) + field("currency", insert(row[1])));
    }
  }
  classes = classes | weighted(token("money", money), 0.8f);
  Fst units = nothing();
  for (const auto& row : tables.read("units.tsv")) {
    units = units | (optional(remove(" ")) + remove(row[0]) + field("units", insert(row[1])));
  }
  const Fst percentIn = field("units", insert("\u767E\u5206\u4E4B")) +
                        field("integer_part", integerIn) + optional(fraction) + remove("%");
  classes = classes | weighted(token("measure", (optional(sign) + field("integer_part", integerIn) +
                                                 optional(fraction) + units) |
                                                    percentIn),
                               0.8f);
  add(token("telephone", field("number_part", digits())),
      vclass("telephone", vfield("number_part", spelled)), cost::kWord);
  // Telephone numbers digit by digit, one said 幺 as is usual for numbers read out, the groups
  // apart with a pause: a mobile number "13812345678" or "138 1234 5678" (幺三八，幺二三四，
  // 五六七八), a fixed line "010-12345678", a service number "400-123-4567", "+86 …".
  {
    const Fst d = digit();
    const Fst sep = cross(" ", "-") | acceptor("-");
    const Fst mobile = acceptor("1") + oneOf("3456789") + d + (sep | insert("-")) +
                       repeat(d, 4, 4) + (sep | insert("-")) + repeat(d, 4, 4);
    const Fst fixed = acceptor("0") + repeat(d, 2, 3) + sep + repeat(d, 7, 8);
    const Fst service = oneOf("48") + acceptor("00") + sep + d + d + d + sep + repeat(d, 4, 4);
    const Fst international = acceptor("+") + repeat(d, 1, 3) + cross(" ", "-") +
                              (mobile | (repeat(d, 1, 4) + repeat(sep + repeat(d, 2, 8), 1, 3)));
    Fst phoneDigit = cross("1", "\u5E7A");  // 幺
    for (int k = 0; k <= 9; ++k)
      if (k != 1) phoneDigit = phoneDigit | cross(std::to_string(k), w.at(k));
    const Fst spoken = optional(cross("+", "\u52A0")) + plus(phoneDigit) +  // 加
                       star(cross("-", "\uFF0C") + plus(phoneDigit));
    add(token("telephone", field("phone", mobile | fixed | service | international)),
        vclass("telephone", vfield("phone", spoken)), 0.85f);
  }

  // dates: years are read digit by digit (2024年: 二零二四年); "2024-01-05", "2024/1/5".
  auto plain = [](int from, int to) {
    return numberMap(from, to, [](int n) { return std::to_string(n); });
  };
  auto small = [&](int from, int to) {
    return numberMap(from, to, [&](int n) { return group(w, n, true); });
  };
  const Fst month =
      plain(1, 12) | paddedNumberMap(2, 1, 9, [](int n) { return std::to_string(n); });
  const Fst day = plain(1, 31) | paddedNumberMap(2, 1, 9, [](int n) { return std::to_string(n); });
  const Fst year = field("year", digit() + digit() + digit() + digit());
  Fst dateIn = year + remove("\u5E74");
  for (const char* sep : {"/", "-"}) {
    dateIn =
        dateIn | (year + remove(sep) + field("month", month) + remove(sep) + field("day", day));
  }
  add(token("date", dateIn),
      vclass("date", vfield("year", spelled) + insert("\u5E74") +
                         optional(sp + vfield("month", small(1, 12)) + insert("\u6708") + sp +
                                  vfield("day", small(1, 31)) + insert("\u65E5"))),
      0.8f);

  // times: "10:30" (十点三十分), "10:05" (十点零五分), "2:00" (两点)
  const Fst hours =
      plain(0, 24) | paddedNumberMap(2, 0, 9, [](int n) { return std::to_string(n); });
  const Fst minutes = paddedNumberMap(
      2, 0, 59, [](int n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); });
  const Fst minuteWords = remove("00") | paddedNumberMap(2, 1, 59, [&](int n) {
                            return (n < 10 ? w.at(0) : "") + group(w, n, true) + "\u5206";
                          });
  add(token("time", field("hours", hours) + remove(":") + field("minutes", minutes)),
      vclass("time", vfield("hours", cross("0", w.at(0)) | cross("2", "\u4E24") | small(1, 1) |
                                         small(3, 24)) +
                         insert("\u70B9") + sp + vfield("minutes", minuteWords)),
      0.8f);

  // Times with seconds: "10:30:15" 十点三十分十五秒, "10:00:05" 十点零分零五秒.
  const Fst clockWords = paddedNumberMap(2, 0, 59, [&](int n) {
    return n == 0 ? w.at(0) : (n < 10 ? w.at(0) : "") + group(w, n, true);
  });
  add(token("time", field("hours", hours) + remove(":") + field("minutes", minutes) + remove(":") +
                        field("seconds", minutes)),
      vclass("time", vfield("hours", cross("0", w.at(0)) | small(1, 24)) + insert("\u70B9") + sp +
                         vfield("minutes", clockWords) + insert("\u5206") + sp +
                         vfield("seconds", clockWords) + insert("\u79D2")),
      0.8f);

  // Fractions: "3/4" is said denominator first, 4分之3.
  add(token("fraction",
            (field("numerator", integerIn) + remove("/") + field("denominator", integerIn)) |
                vulgarFractionFields()),
      vclass("fraction", vfield("denominator", standalone) + insert("\u5206\u4E4B") + sp +
                             vfield("numerator", standalone)),
      0.85f);

  // Ranges: "3-5" and "3〜5" are said 3到5 (a dash between numbers is no minus sign).
  {
    const Fst dash = anyOf({"-", "~", "\u301C", "\uFF5E", "\u2013"});
    add(token("range", field("start", integerIn) + deleting(dash) + field("end", integerIn)),
        vclass("range",
               vfield("start", standalone) + sp + insert("\u5230") + vfield("end", standalone)),
        0.9f);
  }

  LanguageGrammars g;
  g.classify = unspacedSentence(classes);
  g.verbalize = verbalizer(bodies);
  return g;
}

}  // namespace textproc::grammars
