/*
 * Converts between pinyin syllables and phonetic symbols by table lookup. Both directions pass
 * through an internal form of the final, in which shortened and y/w spellings are written out:
 * encode rewrites pinyin into that form and then maps it to symbols, decode maps bopomofo into it
 * and then restores the pinyin spelling. The constant rows are turned into hash maps once and
 * shared by both functions. A part without a table entry gives an empty result, not an exception.
 */
#include "TTS/Mandarin/MandarinBopomofoMap.h"

#include <array>
#include <unordered_map>
#include <utility>

#include "TTS/Mandarin/MandarinPolyphoneCatalog.h"
#include "foundation/Unicode.h"

namespace drovan::MandarinBopomofoMap {

namespace {

using Table = std::unordered_map<std::string, std::string>;

// Tried as prefixes in this order, so "zh" wins over "z".
constexpr std::array<std::string_view, 21> kInitials = {"zh", "ch", "sh", "b", "p", "m", "f",
                                                        "d",  "t",  "n",  "l", "g", "k", "h",
                                                        "j",  "q",  "x",  "r", "z", "c", "s"};

// Read in both directions, so a letter group or symbol may occur only once. The order of rows
// plays no part here, unlike in kInitials.
constexpr std::pair<std::string_view, std::string_view> kInitialSymbols[] = {
    {"b", "ㄅ"},  {"p", "ㄆ"},  {"m", "ㄇ"},  {"f", "ㄈ"}, {"d", "ㄉ"}, {"t", "ㄊ"}, {"n", "ㄋ"},
    {"g", "ㄍ"},  {"k", "ㄎ"},  {"h", "ㄏ"},  {"j", "ㄐ"}, {"q", "ㄑ"}, {"x", "ㄒ"}, {"l", "ㄌ"},
    {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"}};

// The keys are the finals encode arrives at, not pinyin spelling: v is ü, ii the vowel of zi, ci
// and si, iii that of zhi, chi, shi and ri. A spelling such as ui has no row and must be rewritten
// first.
constexpr std::pair<std::string_view, std::string_view> kFinalSymbols[] = {
    {"a", "ㄚ"},   {"o", "ㄛ"},    {"e", "ㄜ"},   {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},
    {"ao", "ㄠ"},  {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},   {"er", "ㄦ"},   {"i", "ㄧ"},
    {"u", "ㄨ"},   {"v", "ㄩ"},    {"ii", "ㄭ"},  {"iii", "十"},  {"ve", "月"},   {"ia", "压"},
    {"ang", "ㄤ"}, {"eng", "ㄥ"},  {"ian", "言"}, {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},
    {"ing", "应"}, {"iong", "用"}, {"iou", "又"}, {"ong", "中"},  {"ua", "穵"},   {"uai", "外"},
    {"uan", "万"}, {"uang", "王"}, {"uei", "为"}, {"uen", "文"},  {"ueng", "瓮"}, {"uo", "我"},
    {"van", "元"}, {"vn", "云"}};

// Final of a syllable without initial → its pinyin spelling.
constexpr std::pair<std::string_view, std::string_view> kZeroInitial[] = {
    {"i", "yi"},    {"ia", "ya"},    {"ie", "ye"},     {"iao", "yao"},   {"iou", "you"},
    {"ian", "yan"}, {"in", "yin"},   {"iang", "yang"}, {"ing", "ying"},  {"iong", "yong"},
    {"u", "wu"},    {"ua", "wa"},    {"uo", "wo"},     {"uai", "wai"},   {"uei", "wei"},
    {"uan", "wan"}, {"uen", "wen"},  {"uang", "wang"}, {"ueng", "weng"}, {"v", "yu"},
    {"ve", "yue"},  {"van", "yuan"}, {"vn", "yun"}};

// Used by decode, which looks up everything after the initial as one key. ㄨㄥ is listed as ueng and
// becomes ong there when an initial precedes it.
constexpr std::pair<std::string_view, std::string_view> kBopomofoFinals[] = {
    {"ㄚ", "a"},     {"ㄛ", "o"},     {"ㄜ", "e"},     {"ㄞ", "ai"},     {"ㄟ", "ei"},
    {"ㄠ", "ao"},    {"ㄡ", "ou"},    {"ㄢ", "an"},    {"ㄣ", "en"},     {"ㄤ", "ang"},
    {"ㄥ", "eng"},   {"ㄦ", "er"},    {"ㄧ", "i"},     {"ㄧㄚ", "ia"},   {"ㄧㄝ", "ie"},
    {"ㄧㄠ", "iao"}, {"ㄧㄡ", "iou"}, {"ㄧㄢ", "ian"}, {"ㄧㄣ", "in"},   {"ㄧㄤ", "iang"},
    {"ㄧㄥ", "ing"}, {"ㄨ", "u"},     {"ㄨㄚ", "ua"},  {"ㄨㄛ", "uo"},   {"ㄨㄞ", "uai"},
    {"ㄨㄟ", "uei"}, {"ㄨㄢ", "uan"}, {"ㄨㄣ", "uen"}, {"ㄨㄤ", "uang"}, {"ㄨㄥ", "ueng"},
    {"ㄩ", "v"},     {"ㄩㄝ", "ve"},  {"ㄩㄢ", "van"}, {"ㄩㄣ", "vn"},   {"ㄩㄥ", "iong"}};

// With inverse set the columns swap roles. emplace keeps the first of two equal keys, so a
// repeated one would silently hide the later row.
template <std::size_t N>
Table makeTable(const std::pair<std::string_view, std::string_view> (&rows)[N], bool inverse) {
  Table table;
  for (const auto& [key, value] : rows) {
    if (inverse) {
      table.emplace(std::string(value), std::string(key));
    } else {
      table.emplace(std::string(key), std::string(value));
    }
  }
  return table;
}

// Forward and inverse maps are built from the same rows, so an edit to a row reaches both.
struct Tables {
  Table initialSymbol = makeTable(kInitialSymbols, false);
  Table initialOfSymbol = makeTable(kInitialSymbols, true);
  Table finalSymbol = makeTable(kFinalSymbols, false);
  Table syllableOfFinal = makeTable(kZeroInitial, false);
  Table finalOfSyllable = makeTable(kZeroInitial, true);
  Table finalOfBopomofo = makeTable(kBopomofoFinals, false);
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
  for (auto option : options) {
    if (value == option) return true;
  }
  return false;
}

}  // namespace

// Works in stages: undo the spelling without initial, cut off the initial, rewrite the final to
// its internal form, then write initial, final, R and tone in that order. hua with tone 1 and
// erhua gives ㄏ穵R1.
std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua) {
  if (syllable.empty()) return std::nullopt;
  const Tables& t = tables();
  std::string whole(syllable);
  // yuan becomes van and wo becomes uo, which is why y and w are not among the initials. A
  // syllable not in the table, such as er, goes on unchanged.
  if (auto zero = t.finalOfSyllable.find(whole); zero != t.finalOfSyllable.end()) {
    whole = zero->second;
  }

  std::string initial;
  for (auto candidate : kInitials) {
    if (whole.starts_with(candidate)) {
      initial = candidate;
      break;
    }
  }
  std::string final = whole.substr(initial.size());

  // The letter i spells three different vowels, told apart by the initial: si takes ii, shi takes
  // iii, and li keeps i.
  if (final == "i") {
    if (isOneOf(initial, {"z", "c", "s"})) final = "ii";
    if (isOneOf(initial, {"zh", "ch", "sh", "r"})) final = "iii";
  }
  // Must come before the un rule below: jun becomes vn here, which has a symbol, whereas uen first
  // would end as ven, which has none.
  if (isOneOf(initial, {"j", "q", "x"}) && final.starts_with("u")) final[0] = 'v';
  // Pinyin shortens these finals after an initial: gui stands for uei, dun for uen and liu for
  // iou.
  if (!initial.empty()) {
    if (final == "ui") final = "uei";
    if (final == "un") final = "uen";
    if (final == "iu") final = "iou";
  }
  bool writeMarker = erhua;
  // After an initial, e and erhua merge into the single final er and the marker is left out: ge
  // with tone 4 gives ㄍㄦ4, not ㄍㄜR4.
  if (erhua && !initial.empty() && final == "e") {
    final = "er";
    writeMarker = false;
  }

  std::string out;
  if (!initial.empty()) {
    auto symbol = t.initialSymbol.find(initial);
    if (symbol == t.initialSymbol.end()) return std::nullopt;
    out += symbol->second;
  }
  if (!final.empty()) {
    // A remainder without a symbol gives no result rather than partial output. yo ends here: y is
    // no initial, so the whole syllable is looked up as a final.
    auto symbol = t.finalSymbol.find(final);
    if (symbol == t.finalSymbol.end()) return std::nullopt;
    out += symbol->second;
  }
  if (writeMarker) out += 'R';
  if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
  if (out.empty()) return std::nullopt;
  return out;
}

// Splits off the tone digit, tries the first character as an initial, looks up the remainder as
// one final and respells it. The body ㄉㄨㄥ runs through d and ueng to dong.
std::optional<MandarinPinyinNormalizer::Syllable> decode(std::string_view bopomofo) {
  const std::string label = MandarinPolyphoneCatalog::toneDigitForm(bopomofo);
  if (label.empty()) return std::nullopt;
  // Testing one byte is enough: the bytes of a multi-byte UTF-8 character are 0x80 or above, so
  // none can pass for a digit.
  const char last = label.back();
  if (last < '1' || last > '5') return std::nullopt;
  const int tone = last - '0';
  const std::string body = label.substr(0, label.size() - 1);
  if (body.empty()) return std::nullopt;

  const Tables& t = tables();
  const auto characters = foundation::graphemeClusters(body);
  std::string initial;
  std::string rest = body;
  if (!characters.empty()) {
    // Normalization serves the lookup alone; the cut below uses the byte length of the character
    // as it stands in body.
    if (auto found = t.initialOfSymbol.find(foundation::nfc(characters.front()));
        found != t.initialOfSymbol.end()) {
      initial = found->second;
      rest = body.substr(characters.front().size());
    }
  }

  std::string final;
  if (!rest.empty()) {
    auto found = t.finalOfBopomofo.find(foundation::nfc(rest));
    if (found == t.finalOfBopomofo.end()) return std::nullopt;
    final = found->second;
  } else if (isOneOf(initial, {"zh", "ch", "sh", "r", "z", "c", "s"})) {
    // These seven initials are written alone in bopomofo: ㄓ is zhi and ㄙ is si. Another lone
    // initial, such as ㄅ, is no syllable.
    final = "i";
  } else {
    return std::nullopt;
  }

  if (!initial.empty()) {
    // Back to the shortened spellings that encode expands. ㄐㄩㄣ goes from vn to un and gives jun,
    // while ㄌㄩ keeps its v and gives lv, distinct from lu.
    if (final == "ueng") final = "ong";
    if (final == "iou") final = "iu";
    if (final == "uei") final = "ui";
    if (final == "uen") final = "un";
    if (isOneOf(initial, {"j", "q", "x"}) && final.starts_with("v")) final[0] = 'u';
  } else if (auto spelled = t.syllableOfFinal.find(final); spelled != t.syllableOfFinal.end()) {
    // Without an initial, uo becomes wo and iong becomes yong; finals missing from the table, such
    // as a or er, stay as they are.
    final = spelled->second;
  }
  return MandarinPinyinNormalizer::Syllable{initial + final, tone, false, false};
}

// MandarinCustomLexicon adds this set to the characters it accepts in raw tokens, so a mark added
// here is also allowed there. Full-width forms such as ， are not in it.
const std::unordered_set<std::string>& allowedPunctuation() {
  static const std::unordered_set<std::string> set = {";",  ":", ",",      ".",      "!",
                                                      "?",  "/", "\u2014", "\u2026", " ",
                                                      "\"", "(", ")",      "\u201C", "\u201D"};
  return set;
}

}  // namespace drovan::MandarinBopomofoMap
