#include "CjkNumbers.h"
#include "Classes.h"
#include "Languages.h"
#include "Numbers.h"

namespace textproc::grammars {

// Numbers are written out in kanji ("2024年" becomes "二千二十四年"); how each is pronounced
// is left to the reading of the kanji.
LanguageGrammars buildJapanese(const Tables& tables) {
  const auto w = numberWords(tables, "numbers.tsv");
  auto group = [&](int n) {
    std::string s;
    int rest = n;
    for (long unit : {1000L, 100L, 10L}) {
      const int d = rest / static_cast<int>(unit);
      rest %= static_cast<int>(unit);
      if (d) s += (d == 1 ? "" : w.at(d)) + w.at(unit);
    }
    return rest ? s + w.at(rest) : s;
  };
  GroupSpelling spelling{group, group, w.at(10000), w.at(100000000), w.at(0)};
  const Fst cardinal = groupedCardinal(spelling);
  const Fst domain = optimizedAcceptor(inputOf(cardinal));
  Fst integerIn = writtenInteger(domain, {","});
  integerIn =
      finished(integerIn | compose(star(fullWidthDigits() | digit() | oneOf(",")), integerIn));
  std::map<int, std::string> digitWords;
  for (int d = 0; d <= 9; ++d) digitWords[d] = w.at(d);
  const Fst spelled = digitByDigit(digitWords, "");
  const Fst sp = spaces();
  const Fst fraction = remove(".") + field("fractional_part", digits());
  const Fst unitWord = plus(anyByteExcept("\""));

  Fst classes = nothing();
  Fst bodies = nothing();
  auto add = [&](const Fst& in, const Fst& out, float cost) {
    classes = classes | weighted(in, cost);
    bodies = bodies | out;
  };
  // Cardinals, decimals, money and measures share one copy of the number reading: the
  // verbalizer reads any of their openings, the number, then any of their endings (it accepts
  // mixtures the classifier never writes, which costs nothing).
  const Fst negative =
      optional((vfield("negative", cross("true", "\u30DE\u30A4\u30CA\u30B9")) |  // マイナス
                vfield("positive", cross("true", "\u30D7\u30E9\u30B9"))) +       // プラス
               sp);
  auto opening = [&](const std::string& cls, const std::string& key) {
    return remove(cls) + sp + remove("{") + sp + negative + remove(key + ":") + sp + remove("\"");
  };
  const Fst openings = opening("cardinal", "integer") | opening("decimal", "integer_part") |
                       opening("money", "integer_part") | opening("measure", "integer_part");
  const Fst endings =
      remove("\"") + optional(sp + insert("\u70B9") + vfield("fractional_part", spelled)) +
      optional(sp + vfield("quantity", unitWord)) +
      optional(sp + (vfield("currency", unitWord) | vfield("units", unitWord))) + sp + remove("}");
  bodies = openings + cardinal + endings;
  // A minus sign before a number (ASCII, the minus sign or the full-width one) is said マイナス,
  // a plus sign プラス.
  // (A sign is taken with the number rather than left with the text before it.)
  const Fst sign = weighted(
      field("negative", cross("-", "true") | cross("\u2212", "true") | cross("\uFF0D", "true")) |
          field("positive", cross("+", "true") | cross("\uFF0B", "true")),
      -0.05f);
  classes =
      weighted(token("cardinal", optional(sign) + field("integer", integerIn)), cost::kClass) |
      weighted(token("decimal", optional(sign) + field("integer_part", integerIn) + fraction),
               0.9f);

  Fst money = nothing();
  for (const auto& row : tables.read("currencies.tsv")) {
    // "$35億": 三十五億ドル, the scale character before the currency.
    money =
        money | (remove(row[0]) + field("integer_part", integerIn) + optional(fraction) +
                 optional(weighted(
                     field("quantity", anyOf({"\u4E07", "\u5104", "\u5343\u4E07", "\u767E\u4E07"})),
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
  classes = classes | weighted(token("measure", optional(sign) + field("integer_part", integerIn) +
                                                    optional(fraction) + units),
                               0.8f);
  // Digits read out one by one are said in katakana, as they are spoken in codes and telephone
  // numbers (ゼロ, ニー, ゴー, キュー): a reading of kanji digits would take them for a number.
  const std::vector<std::string> kanaDigits = {
      "\u30BC\u30ED", "\u30A4\u30C1", "\u30CB\u30FC", "\u30B5\u30F3", "\u30E8\u30F3",
      "\u30B4\u30FC", "\u30ED\u30AF", "\u30CA\u30CA", "\u30CF\u30C1", "\u30AD\u30E5\u30FC"};
  Fst kanaDigit = nothing();
  for (int k = 0; k <= 9; ++k) kanaDigit = kanaDigit | cross(std::to_string(k), kanaDigits[k]);
  // Digit strings no number reading covers ("007", long codes) are read digit by digit.
  add(token("telephone", field("number_part", digits())),
      vclass("telephone", vfield("number_part", plus(kanaDigit))), cost::kWord);
  // Telephone numbers, the groups apart with a pause: "03-1234-5678" (ゼロサン、イチニーサンヨン、
  // ゴーロクナナハチ), "090-1234-5678", "(03) 1234-5678", "+81 3 1234 5678".
  {
    const Fst d = digit();
    const Fst sep = acceptor("-") | cross(" ", "-") | cross("\uFF0D", "-");
    const Fst national =
        (acceptor("0") + repeat(d, 1, 4) + sep + repeat(d, 2, 4) + sep + repeat(d, 3, 4)) |
        (remove("(") + acceptor("0") + repeat(d, 1, 4) + remove(")") + optional(remove(" ")) +
         insert("-") + repeat(d, 2, 4) + sep + repeat(d, 3, 4));
    const Fst international = acceptor("+") + repeat(d, 1, 3) + cross(" ", "-") + repeat(d, 1, 4) +
                              repeat(sep + repeat(d, 2, 4), 1, 3);
    const Fst spoken = optional(cross("+", "\u30D7\u30E9\u30B9")) + plus(kanaDigit) +  // プラス
                       star(cross("-", "\u3001") + plus(kanaDigit));
    add(token("telephone", field("phone", national | international)),
        vclass("telephone", vfield("phone", spoken)), 0.85f);
  }

  // dates: "2024/01/05", "2024-1-5" (written as 年月日); "2024年1月5日" reads as numbers and words.
  auto plain = [](int from, int to) {
    return numberMap(from, to, [](int n) { return std::to_string(n); });
  };
  auto small = [&](int from, int to) { return numberMap(from, to, group); };
  const Fst month =
      plain(1, 12) | paddedNumberMap(2, 1, 9, [](int n) { return std::to_string(n); });
  const Fst day = plain(1, 31) | paddedNumberMap(2, 1, 9, [](int n) { return std::to_string(n); });
  Fst dateIn = nothing();
  for (const char* sep : {"/", "-"}) {
    dateIn = dateIn | (field("year", plain(1000, 2999)) + remove(sep) + field("month", month) +
                       remove(sep) + field("day", day));
  }
  add(token("date", dateIn),
      vclass("date", vfield("year", small(1000, 2999)) + insert("\u5E74") + sp +
                         vfield("month", small(1, 12)) + insert("\u6708") + sp +
                         vfield("day", small(1, 31)) + insert("\u65E5")),
      0.8f);

  // times: "10:30" (十時三十分), "10:00" (十時)
  const Fst hours =
      plain(0, 24) | paddedNumberMap(2, 0, 9, [](int n) { return std::to_string(n); });
  const Fst minutes = paddedNumberMap(2, 0, 59, [](int n) { return std::to_string(n); });
  add(token("time", field("hours", hours) + remove(":") + field("minutes", minutes)),
      vclass("time", vfield("hours", cross("0", w.at(0)) | small(1, 24)) + insert("\u6642") + sp +
                         vfield("minutes", remove("0") | (small(1, 59) + insert("\u5206")))),
      0.8f);

  // Times with seconds: "10:30:15".
  add(token("time", field("hours", hours) + remove(":") + field("minutes", minutes) + remove(":") +
                        field("seconds", minutes)),
      vclass("time", vfield("hours", cross("0", w.at(0)) | small(1, 24)) + insert("\u6642") + sp +
                         vfield("minutes", cross("0", w.at(0)) | small(1, 59)) + insert("\u5206") +
                         sp + vfield("seconds", cross("0", w.at(0)) | small(1, 59)) +
                         insert("\u79D2")),
      0.8f);

  // Fractions: "3/4" is said denominator first, 4分の3.
  add(token("fraction",
            (field("numerator", integerIn) + remove("/") + field("denominator", integerIn)) |
                vulgarFractionFields()),
      vclass("fraction", vfield("denominator", cardinal) + insert("\u5206\u306E") + sp +
                             vfield("numerator", cardinal)),
      0.85f);

  // Ranges: "3-5" and "3〜5" are said 3から5 (a dash between numbers is no minus sign).
  {
    const Fst dash = anyOf({"-", "~", "\u301C", "\uFF5E", "\u2013"});
    add(token("range", field("start", integerIn) + deleting(dash) + field("end", integerIn)),
        vclass("range",
               vfield("start", cardinal) + sp + insert("\u304B\u3089") + vfield("end", cardinal)),
        0.9f);
  }

  LanguageGrammars g;
  g.classify = unspacedSentence(classes);
  g.verbalize = verbalizer(bodies);
  return g;
}

}  // namespace textproc::grammars
