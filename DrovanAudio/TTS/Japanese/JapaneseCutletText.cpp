// Text preparation and number reading of JapaneseCutlet.
#include <unicode/bytestream.h>
#include <unicode/edits.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "TTS/Japanese/JapaneseCutlet.h"
#include "foundation/Unicode.h"

namespace drovan::JapaneseCutlet {
namespace {

bool hasDecimalType(char32_t scalar) {
  return u_getIntPropertyValue(UChar32(scalar), UCHAR_NUMERIC_TYPE) == U_NT_DECIMAL;
}

bool isHalfwidthKatakana(char32_t scalar) { return scalar >= 0xFF61 && scalar <= 0xFF9F; }

const std::unordered_map<std::string, std::string>& smallKatakana() {
  static const std::unordered_map<std::string, std::string> table{
      {"ㇰ", "ク"}, {"ㇱ", "シ"}, {"ㇲ", "ス"}, {"ㇳ", "ト"}, {"ㇴ", "ヌ"}, {"ㇵ", "ハ"},
      {"ㇶ", "ヒ"}, {"ㇷ", "フ"}, {"ㇸ", "ヘ"}, {"ㇹ", "ホ"}, {"ㇺ", "ム"}, {"ㇻ", "ラ"},
      {"ㇼ", "リ"}, {"ㇽ", "ル"}, {"ㇾ", "レ"}, {"ㇿ", "ロ"}};
  return table;
}

constexpr std::array<std::string_view, 10> kDigitWords = {"ゼロ", "いち", "に",   "さん", "よん",
                                                          "ご",   "ろく", "なな", "はち", "きゅう"};

std::string word(char digit) {
  if (digit < '0' || digit > '9') return {};
  return std::string(kDigitWords[std::size_t(digit - '0')]);
}

// Pieces joined with single spaces; empty pieces add nothing.
std::string joined(std::initializer_list<std::string> pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string_view withoutLeadingZeros(std::string_view digits, std::size_t keep) {
  while (digits.size() > keep && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

bool isAsciiDigit(std::string_view character) {
  return character.size() == 1 && character[0] >= '0' && character[0] <= '9';
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The reading with its last sound `from` replaced by `to`, when it ends so.
bool replaceTail(std::string& reading, std::string_view from, std::string_view to) {
  if (!endsWith(reading, from)) return false;
  reading.replace(reading.size() - from.size(), from.size(), to);
  return true;
}

// Kanji numerals: the digit values and the units.
int kanjiDigit(std::string_view c) {
  static const std::unordered_map<std::string_view, int> digits = {
      {"〇", 0}, {"零", 0}, {"一", 1}, {"二", 2}, {"三", 3}, {"四", 4},
      {"五", 5}, {"六", 6}, {"七", 7}, {"八", 8}, {"九", 9}};
  const auto found = digits.find(c);
  return found == digits.end() ? -1 : found->second;
}

std::int64_t kanjiUnit(std::string_view c) {
  static const std::unordered_map<std::string_view, std::int64_t> units = {
      {"十", 10}, {"百", 100}, {"千", 1000}, {"万", 10000}, {"億", 100000000}};
  const auto found = units.find(c);
  return found == units.end() ? 0 : found->second;
}

bool isKanjiNumeral(std::string_view c) { return kanjiDigit(c) >= 0 || kanjiUnit(c) > 0; }

// The ASCII digits of a run of kanji numerals ("三百" 300, "二千五百" 2500, "一九九八" 1998),
// or nothing when the run does not read as one number (a unit first, as in 万一, or a value
// beyond the readings).
std::optional<std::string> kanjiNumber(const std::vector<std::string>& run) {
  if (run.empty() || (kanjiDigit(run.front()) < 0 && kanjiUnit(run.front()) >= 10000)) return {};
  const bool positional =
      std::none_of(run.begin(), run.end(), [](const std::string& c) { return kanjiUnit(c) > 0; });
  if (positional) {
    std::string digits;
    for (const std::string& c : run) digits += char('0' + kanjiDigit(c));
    return digits;
  }
  // Units fall from left to right within a block of four digits and between the blocks: 九千六百千
  // is no number.
  std::int64_t total = 0, section = 0, current = -1, lastUnit = 0, lastBlockUnit = 0;
  for (const std::string& c : run) {
    if (const int digit = kanjiDigit(c); digit >= 0) {
      if (current >= 0) return {};  // two digits in a row beside units
      current = digit;
      continue;
    }
    const std::int64_t unit = kanjiUnit(c);
    if (unit < 10000) {
      if (lastUnit != 0 && unit >= lastUnit) return {};
      section += (current < 0 ? 1 : current) * unit;
      lastUnit = unit;
    } else {
      const std::int64_t block = section + std::max<std::int64_t>(current, 0);
      if (block == 0 || (lastBlockUnit != 0 && unit >= lastBlockUnit)) return {};
      total += block * unit;
      section = 0;
      lastUnit = 0;
      lastBlockUnit = unit;
    }
    current = -1;
  }
  total += section + std::max<std::int64_t>(current, 0);
  if (total > 999999999) return {};
  return std::to_string(total);
}

// The counters a number may be read with: 日 (a day of a month, the end of a range), 人 (the end
// of a range) and 分 (parts of a whole).
bool isCounter(std::string_view c) {
  for (std::string_view counter : {"分", "人", "日"}) {
    if (c == counter) return true;
  }
  return false;
}

// A day of a month: the native forms of the first ten days and of the 20th (ついたち, ようか,
// はつか), よっか for a day ending in four, にち after the number otherwise (しち and く for seven
// and nine).
std::optional<std::string> readDay(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return {};
  const long value = std::stol(std::string(withoutLeadingZeros(digits, 1)));
  if (value == 0) return {};
  static const std::string_view native[] = {"ついたち", "ふつか", "みっか", "よっか",   "いつか",
                                            "むいか",   "なのか", "ようか", "ここのか", "とおか"};
  if (value <= 10) return std::string(native[value - 1]);
  if (value == 20) return "はつか";
  if (value % 10 == 4) return readNumber(std::to_string(value - 4)) + "よっか";
  std::string reading = readNumber(digits);
  replaceTail(reading, "なな", "しち");
  replaceTail(reading, "きゅう", "く");
  return reading + "にち";
}

// Whether a kanji number sounds otherwise than its numerals read one by one, as the dictionary
// reads them: 三百 さんびゃく, 六百 ろっぴゃく, 八百 はっぴゃく, 三千 さんぜん, 八千 はっせん.
bool hasSoundChange(const std::vector<std::string>& run) {
  for (std::size_t k = 0; k + 1 < run.size(); ++k) {
    const int digit = kanjiDigit(run[k]);
    const std::int64_t unit = kanjiUnit(run[k + 1]);
    if ((unit == 100 && (digit == 3 || digit == 6 || digit == 8)) ||
        (unit == 1000 && (digit == 3 || digit == 8))) {
      return true;
    }
  }
  return false;
}

// A reading for text that stays kanji-free around it: in katakana, which the tokenizer keeps
// together as one word, so that no dictionary word takes a piece of it (ひ of ひゃく) or the
// particle after it (は, の). The long vowels of the number words are written as the
// dictionary's pronunciations write them (九 キュー, 十 ジュー, 十 トー, 八日 ヨーカ), so that a
// number read here sounds as the same number read by the dictionary.
std::string katakana(std::string_view hiragana) {
  std::u32string scalars = foundation::unicodeScalars(hiragana);
  for (char32_t& scalar : scalars) {
    if (scalar >= 0x3041 && scalar <= 0x3096) scalar += 0x60;
  }
  std::string reading = foundation::utf8String(scalars);
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"キュウ", "キュー"},
                          {"ジュウ", "ジュー"},
                          {"ヨウカ", "ヨーカ"},
                          {"トオ", "トー"}}) {
    for (std::size_t at = 0; (at = reading.find(from, at)) != std::string::npos;) {
      reading.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return reading;
}

// The segmenter's words over the characters of the text: where a word begins or ends, and which
// dictionary word begins where. Nothing is known where the words could not be laid over the
// characters (no edges).
struct WordEdges {
  explicit WordEdges(std::size_t count)
      : edge(count + 1, false), wordAt(count + 1), wordEnd(count + 1, 0), endingAt(count + 1) {}

  std::vector<bool> edge;             // one per character and one for the end of the text
  std::vector<std::string> wordAt;    // the dictionary word beginning at each of them, or ""
  std::vector<std::size_t> wordEnd;   // and the character after it
  std::vector<std::string> endingAt;  // the segmenter's word ending at each of them, or ""

  // A word of the dictionary that begins on a number and ends where a word of the segmenter
  // does, past the segmenter's word there (四六時中 in 彼は四六時中働く, where the segmenter
  // took 四 六 時 中): its end and pronunciation, or 0 and "".
  std::vector<std::size_t> heldEnd;
  std::vector<std::string> heldReading;

  // Whether the segmenter took the characters [begin, end) as one word of the dictionary.
  bool isDictionaryWord(std::size_t begin, std::size_t end) const {
    return !wordAt[begin].empty() && wordEnd[begin] == end;
  }
};

WordEdges wordEdges(const std::vector<std::string>& chars, const JapaneseTokenizer& tokenizer,
                    JapaneseTokenizer::Workspace& workspace) {
  std::string text;
  std::unordered_map<std::size_t, std::size_t> characterAt;  // byte offset → character
  for (std::size_t k = 0; k < chars.size(); ++k) {
    characterAt.emplace(text.size(), k);
    text += chars[k];
  }
  characterAt.emplace(text.size(), chars.size());
  WordEdges words(chars.size());
  std::size_t position = 0;
  for (const JapaneseTokenizer::Word& word : tokenizer.tokenize(text, workspace)) {
    const std::size_t start = text.find(word.surface, position);
    if (word.surface.empty() || start == std::string::npos) return WordEdges(chars.size());
    for (std::size_t k = position; k < start; ++k) {
      if (text[k] != ' ' && text[k] != '\t' && text[k] != '\n' && text[k] != '\r') {
        return WordEdges(chars.size());
      }
    }
    position = start + word.surface.size();
    const auto first = characterAt.find(start);
    const auto last = characterAt.find(position);
    // A word edge inside a character (a combining mark split off) is no edge.
    if (first != characterAt.end()) {
      words.edge[first->second] = true;
      if (!word.isUnknown && first->second < chars.size() && last != characterAt.end()) {
        words.wordAt[first->second] = word.surface;
        words.wordEnd[first->second] = last->second;
      }
    }
    if (last != characterAt.end()) {
      words.edge[last->second] = true;
      words.endingAt[last->second] = word.surface;
    }
  }
  for (std::size_t k = position; k < text.size(); ++k) {
    if (text[k] != ' ' && text[k] != '\t' && text[k] != '\n' && text[k] != '\r')
      return WordEdges(chars.size());
  }
  words.heldEnd.assign(chars.size() + 1, 0);
  words.heldReading.assign(chars.size() + 1, std::string());
  const JapaneseMecabDictionary::Lexicon& lexicon = tokenizer.dictionary().system();
  std::size_t offset = 0;
  for (std::size_t k = 0; k < chars.size(); offset += chars[k].size(), ++k) {
    if (!words.edge[k] || !(isKanjiNumeral(chars[k]) || chars[k] == "何")) continue;
    const std::size_t segmented = words.wordAt[k].empty() ? k + 1 : words.wordEnd[k];
    std::int64_t cheapest = 0;
    for (const JapaneseMecabDictionary::Entry& entry : lexicon.lookup(text, offset)) {
      const auto last = characterAt.find(offset + std::size_t(entry.byteLength));
      if (last == characterAt.end() || last->second <= segmented || !words.edge[last->second]) {
        continue;
      }
      if (last->second > words.heldEnd[k] ||
          (last->second == words.heldEnd[k] && entry.cost < cheapest)) {
        words.heldEnd[k] = last->second;
        words.heldReading[k] = lexicon.feature(entry.featureOffset)[1];
        cheapest = entry.cost;
      }
    }
  }
  return words;
}

bool hasNumber(const std::vector<std::string>& chars) {
  return std::any_of(chars.begin(), chars.end(),
                     [](const std::string& c) { return isAsciiDigit(c) || isKanjiNumeral(c); });
}

}  // namespace

bool isDecimalDigit(std::string_view character) {
  const std::u32string scalars = foundation::unicodeScalars(character);
  return scalars.size() == 1 && hasDecimalType(scalars[0]);
}

std::string normalizeText(std::string_view text) {
  const std::u32string scalars = foundation::unicodeScalars(text);
  std::string output;
  std::u32string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    output += foundation::nfkc(foundation::utf8String(pending));
    pending.clear();
  };
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const char32_t scalar = scalars[i];
    if (isHalfwidthKatakana(scalar)) {
      pending.push_back(scalar);
      continue;
    }
    flush();
    if (scalar == U'\uFF5E' && i + 1 < scalars.size() && hasDecimalType(scalars[i + 1])) {
      output += "\u301C";
    } else {
      output += foundation::utf8String(std::u32string_view(&scalar, 1));
    }
  }
  flush();
  return output;
}

namespace {

// The text prepared for reading (tildes before digits, small katakana extensions, NFKC), as
// characters, and for each character whether the text normalizer's grammar wrote it: a flag per
// character, or none where the flags of the text are not known.
struct PreparedText {
  std::vector<std::string> chars;
  std::vector<bool> verbalized;
};

// Whether any of the flags [begin, end) is set.
bool anySet(const std::vector<bool>& flags, std::size_t begin, std::size_t end) {
  return std::find(flags.begin() + std::ptrdiff_t(begin), flags.begin() + std::ptrdiff_t(end),
                   true) != flags.begin() + std::ptrdiff_t(end);
}

// The flags of `text` (one per byte) carried to its NFKC form `normalized`, through the edits
// NFKC makes: a byte NFKC keeps keeps its flag, and what NFKC writes for a stretch it changes
// (㈱ (株), ｶﾞ ガ) is flagged where any byte of the stretch was. Nothing where the edits do not
// account for both texts.
std::vector<bool> flagsThroughNfkc(std::string_view text, const std::vector<bool>& flags,
                                   std::string_view normalized) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || nfkc == nullptr) return {};
  std::string output;
  icu::StringByteSink<std::string> sink(&output, std::int32_t(text.size()));
  icu::Edits edits;
  nfkc->normalizeUTF8(0, icu::StringPiece(text.data(), std::int32_t(text.size())), sink, &edits,
                      status);
  if (U_FAILURE(status) || output != normalized) return {};
  std::vector<bool> carried;
  carried.reserve(output.size());
  icu::Edits::Iterator edit = edits.getFineIterator();
  while (edit.next(status)) {
    const auto source = std::size_t(edit.sourceIndex());
    const auto length = std::size_t(edit.oldLength());
    if (source + length > flags.size()) return {};
    if (edit.hasChange()) {
      carried.insert(carried.end(), std::size_t(edit.newLength()),
                     anySet(flags, source, source + length));
    } else {
      carried.insert(carried.end(), flags.begin() + std::ptrdiff_t(source),
                     flags.begin() + std::ptrdiff_t(source + length));
    }
  }
  if (U_FAILURE(status) || carried.size() != output.size()) return {};
  return carried;
}

// Tildes before digits, small katakana extensions and NFKC. `verbalized` holds one flag per byte
// of `text`; with any other number of flags none are known.
PreparedText preparedText(std::string_view text, const std::vector<bool>& verbalized = {}) {
  const std::vector<std::string> characters = foundation::graphemeClusters(text);
  const bool flagged = !text.empty() && verbalized.size() == text.size();
  std::string replaced;
  replaced.reserve(text.size());
  std::vector<bool> replacedFlags;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const std::string& character = characters[i];
    const std::size_t before = replaced.size();
    const bool tilde = character == "\u301C" || character == "\uFF5E";
    if (tilde && i + 1 < characters.size() && isDecimalDigit(characters[i + 1])) {
      replaced += "から";
    } else if (auto full = smallKatakana().find(character); full != smallKatakana().end()) {
      replaced += full->second;
    } else {
      replaced += character;
    }
    if (flagged) {
      replacedFlags.insert(replacedFlags.end(), replaced.size() - before,
                           anySet(verbalized, offset, offset + character.size()));
    }
    offset += character.size();
  }
  PreparedText prepared;
  const std::string normalized = foundation::nfkc(replaced);
  prepared.chars = foundation::graphemeClusters(normalized);
  if (!flagged) return prepared;
  const std::vector<bool> flags = flagsThroughNfkc(replaced, replacedFlags, normalized);
  if (flags.empty()) return prepared;
  prepared.verbalized.reserve(prepared.chars.size());
  offset = 0;
  for (const std::string& c : prepared.chars) {
    prepared.verbalized.push_back(anySet(flags, offset, offset + c.size()));
    offset += c.size();
  }
  return prepared;
}

// Whether the number at `begin` follows the name of a month, spaces aside: a day of it. 月
// names a month right after a number (５月１日, 十二月三日); alone it is "a month" (月一、二日
// once or twice a month), and a word it ends need not name one (満月の二、三日前).
bool followsMonth(const std::vector<std::string>& chars, std::size_t begin) {
  while (begin > 0 && chars[begin - 1] == " ") --begin;
  return begin > 1 && chars[begin - 1] == "月" &&
         (isAsciiDigit(chars[begin - 2]) || isKanjiNumeral(chars[begin - 2]));
}

// Where a number's counter stands: past the spaces after the number (360 日), or nowhere.
std::size_t counterAt(const std::vector<std::string>& chars, std::size_t end) {
  std::size_t at = end;
  while (at < chars.size() && chars[at] == " ") ++at;
  return at < chars.size() && isCounter(chars[at]) ? at : chars.size();
}

// The count of a range of numbers before 日 or 人 (２、３日 にさんにち, １、２人 いちににん): each
// number is read as it is, the counter after the last in its plain form, as a count and not as a
// day of the month or a native count (みっか, ふたり).
std::optional<std::string> readRangeEnd(std::string_view digits, std::string_view counter) {
  if (digits.empty() || digits.size() > 9) return {};
  const long value = std::stol(std::string(withoutLeadingZeros(digits, 1)));
  if (value <= 0) return {};
  std::string reading = readNumber(digits);
  if (counter == "人") {
    replaceTail(reading, "よん", "よ");
    return reading + "にん";
  }
  if (value % 10 == 4) return readDay(digits);  // 3、4日 さんよっか
  replaceTail(reading, "なな", "しち");
  replaceTail(reading, "きゅう", "く");
  return reading + "にち";
}

// Whether the 分 at `at` names parts of a whole, not minutes: the word 率 after it (百分率,
// 千分率), or 位 and then one of the words a rank among parts is named by (四分位数, 四分位範囲,
// 四分位点).
bool fractionPart(const std::vector<std::string>& chars, const WordEdges& words, std::size_t at) {
  if (chars[at] != "分" || at + 1 >= chars.size()) return false;
  const std::string& next = words.wordAt[at + 1];
  if (next == "率") return true;
  if (next != "位" || at + 2 >= chars.size()) return false;
  const std::string& after = words.wordAt[at + 2];
  return after == "数" || after == "範囲" || after == "点";
}

// A number of parts of a whole: ぶん after it, four read し (しぶんい).
std::optional<std::string> readFraction(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return {};
  std::string reading = readNumber(digits);
  replaceTail(reading, "よん", "し");
  return reading + "ぶん";
}

// The value of the number that ends just before `at` (spaces aside), read backwards, and where it
// begins: the first number of a range.
struct Preceding {
  std::string digits;
  std::size_t begin = 0;
};

std::optional<Preceding> numberEndingAt(const std::vector<std::string>& chars, std::size_t at) {
  while (at > 0 && chars[at - 1] == " ") --at;
  std::size_t begin = at;
  while (begin > 0 && isAsciiDigit(chars[begin - 1])) --begin;
  if (begin < at) {
    std::string digits;
    for (std::size_t k = begin; k < at; ++k) digits += chars[k];
    return Preceding{digits, begin};
  }
  while (begin > 0 && isKanjiNumeral(chars[begin - 1])) --begin;
  if (begin + 1 < at && kanjiDigit(chars[at - 1]) >= 0 && kanjiDigit(chars[at - 2]) >= 0) {
    begin = at - 1;  // the last of kanji digits side by side
  }
  if (begin == at) return {};
  const std::vector<std::string> run(chars.begin() + std::ptrdiff_t(begin),
                                     chars.begin() + std::ptrdiff_t(at));
  const std::optional<std::string> value = kanjiNumber(run);
  if (!value) return {};
  return Preceding{*value, begin};
}

// Whether the number at `begin` is a day of a month: after the month, or after the month and
// の (１２月の１日).
bool dayOfAMonth(const std::vector<std::string>& chars, std::size_t begin) {
  if (followsMonth(chars, begin)) return true;
  while (begin > 0 && chars[begin - 1] == " ") --begin;
  return begin > 0 && chars[begin - 1] == "の" && followsMonth(chars, begin - 1);
}

// Whether the number at [begin, end) closes a range whose first number stands bare before it,
// the two joined by 、 (also ， or , and spaces) and the second one more than the first: ２、３日
// "two or three days". N から M and N〜M are spans, each end read as it is. Nothing where no
// first number stands so or it is a day of a month (５月３、４日, １２月の１、２日 are dates);
// false where the two are joined by a comma and the second is not the next (二十一、二人).
std::optional<bool> closesRange(const std::vector<std::string>& chars, std::size_t begin,
                                std::size_t end) {
  std::size_t at = begin;
  while (at > 0 && chars[at - 1] == " ") --at;
  // 二三日: kanji digits side by side.
  const bool side =
      at == begin && at > 0 && kanjiDigit(chars[at - 1]) > 0 && kanjiDigit(chars[begin]) > 0;
  if (!side &&
      !(at > 0 && (chars[at - 1] == "、" || chars[at - 1] == "，" || chars[at - 1] == ",")))
    return {};
  const std::optional<Preceding> first = numberEndingAt(chars, side ? at : at - 1);
  const std::optional<Preceding> second = numberEndingAt(chars, end);
  if (!first || !second || second->begin != begin || first->digits.size() > 9 ||
      second->digits.size() > 9 || dayOfAMonth(chars, first->begin))
    return {};
  const bool next = std::stol(first->digits) + 1 == std::stol(second->digits);
  if (side && !next) return {};
  return next;
}

// Whether the counter at `at`, closing a range, makes a count of a range: 日 or 人 not followed
// by the word 目 (１、２日目), and no range ending on 10日 or 20日, days with words of their own
// (とおか, はつか).
bool rangeCounter(const std::vector<std::string>& chars, const WordEdges& words, std::size_t at,
                  std::string_view digits) {
  if (chars[at] != "日" && chars[at] != "人") return false;
  if (at + 1 < chars.size() && words.wordAt[at + 1] == "目") return false;
  return !(chars[at] == "日" && (digits == "10" || digits == "20"));
}

// One numeral stage for digits and kanji numerals alike. Digits are read out in hiragana as
// always. A kanji number (the text normalizer writes digits so) is left to the dictionary, which
// reads its numerals one by one, unless a sound change (三百, 八千) makes that reading wrong or
// a counter is read with it; then it is read out in katakana between spaces. A counter is read
// with its number only as a day after a month (５月１日 ついたち), after the last number of a range
// (２、３日 にさんにち) and as parts of a whole (千分率 せんぶんりつ); before any other counter a
// number is read as without it (5分, 三日). Never read here: 十分 (enough), 一日 outside a date,
// zero, kanji digit strings (一九九八).
//
// A number is read here only where it and its counter begin and end where the segmenter's words
// (`words`) do, so that no word the dictionary holds is cut (統一, 八百屋, 三日月); where the
// words cannot be laid over the text (or there are none), nothing is read here. A number after
// the word 何 that begins with a unit is read with it (何百 なんびゃく).
//
// With `readings`, each number read out is written as its ASCII digits (and its counter as
// written) between spaces instead, and its katakana reading is added to `readings`: the
// tokenizer then takes the words around it as it takes them beside a number (年 and 頃 after
// 1680, 日 after 360, 人 after 何百), and `convert` puts the readings back in place of the
// digits and the counter.
//
// A kanji run that the segmenter took whole as a word of the dictionary keeps its reading there
// (八百万 やおよろず, 八百 やお), as a number and counter taken so do (十分), unless the text
// normalizer's grammar wrote a numeral of it (`verbalized`, one flag per character; empty when
// not known): the grammar writes numerals only for digits, which always stand for a number. Such
// a run is read out as the number wherever the segmenter took it, or two numerals or more of it,
// as one word (99 九十九 not つくも, 1080 千八十 not センパチ ジュー, a name's 1 一 not はじめ),
// and the grammar's 十 before 分 is not taken into the word 十分 (10分 じゅう ふん). Runs that end
// or begin inside a longer word stay the dictionary's (1000歳 千歳 ちとせ).
std::string readNumbers(const std::vector<std::string>& chars, const WordEdges& words,
                        std::vector<SpelledNumber>* readings = nullptr,
                        const std::vector<bool>& verbalized = {}) {
  auto grammarWrote = [&](std::size_t begin, std::size_t end) {
    return !verbalized.empty() && anySet(verbalized, begin, end);
  };
  // The grammar's 十 (10) that the segmenter took with the 分 after it as the word 十分 (enough):
  // it counts minutes as any number before 分 does.
  auto grammarTen = [&](std::size_t i, std::size_t end, std::size_t at) {
    return end == i + 1 && at == end && at < chars.size() && chars[i] == "十" &&
           chars[at] == "分" && grammarWrote(i, end);
  };
  // Whether the number at [i, end) and the counter after it are words of their own, so that the
  // counter may be read with the number and a word the dictionary holds past both may be read
  // whole (一日中). A number and counter that the segmenter took as one word of the dictionary
  // keep its reading (十分 じゅうぶん), except a day after a month (一月一日 ついたち) and the
  // grammar's 十 before 分.
  auto counterStands = [&](std::size_t i, std::size_t end) {
    const std::size_t at = counterAt(chars, end);
    if (at >= chars.size()) return false;
    // A counter written apart from its number may begin a word (エリア 2 日替わり, ２、３ 日): it
    // is not read with it. Nor is one after an ordinal's 第 (第4分位数), the decimal point
    // (1.5分率) or a ・ (2・4分位数).
    if (at > end || words.endingAt[i] == "第" || words.endingAt[i] == "点" ||
        words.endingAt[i] == "・")
      return false;
    // One or two before 人 is left to the dictionary, the end of a range too (１、２人).
    if (chars[at] == "人" && end == i + 1 &&
        (chars[i] == "1" || chars[i] == "2" || chars[i] == "一" || chars[i] == "二"))
      return false;
    if (closesRange(chars, i, end) == std::optional<bool>(false)) return false;
    const bool dayOfMonth = chars[at] == "日" && followsMonth(chars, i);
    if (words.isDictionaryWord(i, at + 1) && !dayOfMonth && !grammarTen(i, end, at)) return false;
    return words.edge[i] && words.edge[at + 1];
  };
  // The reading of the number at [i, end), of the value `digits`, with the counter after it, where
  // one is read with it: a day after a month (５月１日 ついたち), the last number of a range
  // before 日 or 人 (２、３日 さんにち) and a number of parts of a whole (千分率 せんぶん).
  auto readWithCounter = [&](std::size_t i, std::size_t end, const std::string& digits,
                             bool howMany) -> std::optional<std::string> {
    if (!counterStands(i, end)) return {};
    const std::size_t at = counterAt(chars, end);
    std::string counting = digits;
    if (howMany) counting.front() = '3';
    if (!howMany && rangeCounter(chars, words, at, digits) &&
        closesRange(chars, i, end).value_or(false))
      return readRangeEnd(counting, chars[at]);
    if (fractionPart(chars, words, at)) return readFraction(counting);
    if (chars[at] == "日" && followsMonth(chars, i)) return readDay(counting);
    return {};
  };
  // Whether the segmenter took numerals of [begin, end) as one word of the dictionary: all of
  // them, or two or more (千八 センパチ of 千八十).
  auto holdsWord = [&](std::size_t begin, std::size_t end) {
    if (words.isDictionaryWord(begin, end)) return true;
    for (std::size_t k = begin; k < end; ++k) {
      if (!words.wordAt[k].empty() && words.wordEnd[k] <= end && words.wordEnd[k] >= k + 2)
        return true;
    }
    return false;
  };
  std::string output;
  for (std::size_t i = 0; i < chars.size();) {
    std::size_t end = i;
    std::optional<std::string> digits;
    bool oneWord = false;  // read out only because the grammar's numerals made a word
    const bool kanji = !isAsciiDigit(chars[i]);
    // 何 before a kanji number that begins with a unit, both words of the segmenter's.
    const bool howMany = kanji && chars[i] == "何" && words.wordAt[i] == "何" &&
                         words.wordEnd[i] == i + 1 && i + 1 < chars.size() &&
                         kanjiUnit(chars[i + 1]) > 0 && kanjiUnit(chars[i + 1]) < 100000000 &&
                         words.edge[i + 1];
    const std::size_t first = howMany ? i + 1 : i;
    if (!kanji) {
      while (end < chars.size() && isAsciiDigit(chars[end])) ++end;
      std::string run;
      for (std::size_t k = i; k < end; ++k) run += chars[k];
      digits = run;
    } else if (isKanjiNumeral(chars[first])) {
      end = first;
      while (end < chars.size() && isKanjiNumeral(chars[end])) ++end;
      const std::vector<std::string> run(chars.begin() + std::ptrdiff_t(first),
                                         chars.begin() + std::ptrdiff_t(end));
      const bool positional =
          run.size() > 1 && std::none_of(run.begin(), run.end(),
                                         [](const std::string& c) { return kanjiUnit(c) > 0; });
      // Where the number ends, or past its counter where both are words of their own (一日中).
      const std::size_t spanEnd = counterStands(first, end) ? counterAt(chars, end) + 1 : end;
      // Only words of a stretch of time that end in the word 中 (四六時中, 一日中) are held so: a
      // longer word the segmenter did not take (四分一 before 秒, 一時に, names of people and
      // places) leaves the number to be read.
      if (!words.heldEnd.empty() && words.heldEnd[i] > spanEnd && !words.heldReading[i].empty() &&
          (howMany || words.wordAt[words.heldEnd[i] - 1] == "中") &&
          (spanEnd > end || hasSoundChange(run) || howMany ||
           (positional && words.edge[end - 1]))) {
        // A word the dictionary holds begins here and runs past the number: it is read whole.
        output += ' ' + words.heldReading[i] + ' ';
        i = words.heldEnd[i];
        continue;
      }
      // Kanji digits side by side go to the dictionary whole, except where they are words of
      // their own and make a range (二 三日, 三 四人) or the last begins parts of a whole (第一
      // 四分位数).
      const bool splits =
          positional && !howMany && words.edge[end - 1] &&
          ((run.size() == 2 && kanjiDigit(run[0]) > 0 &&
            kanjiDigit(run[0]) + 1 == kanjiDigit(run[1]) && counterAt(chars, end) < chars.size() &&
            !dayOfAMonth(chars, i) && rangeCounter(chars, words, counterAt(chars, end), "")) ||
           (counterAt(chars, end) < chars.size() &&
            fractionPart(chars, words, counterAt(chars, end))));
      if (splits) {
        // Only the last digit can be counted; the others go to the dictionary.
        for (std::size_t k = i; k + 1 < end; ++k) output += chars[k];
        i = end - 1;
        continue;
      }
      // Kanji digits side by side may be one number or two (一二分 "a minute or two"): no
      // counter is read with them.
      const std::optional<std::string> value = kanjiNumber(run);
      const bool counted =
          !positional && value && readWithCounter(i, end, *value, howMany).has_value();
      const bool insideWord = !words.edge[i];
      const std::string joinedRun = [&] {
        std::string text;
        for (const auto& c : run) text += c;
        return text;
      }();
      const std::size_t at = counterAt(chars, end);
      // Numerals the grammar wrote stand for digits, a number however the segmenter took them: a
      // word of the dictionary they make (九十九 つくも, 千八 センパチ, a name's 一 はじめ) is
      // read as the number, and so is the grammar's 十 that it took with 分 (十分 じゅうぶん).
      const bool grammarNumber = !howMany && grammarWrote(i, end);
      const bool tenMinutes = grammarTen(i, end, at) && words.isDictionaryWord(i, at + 1);
      const bool grammarWord = tenMinutes || (grammarNumber && holdsWord(i, end));
      const bool lexical = counted && !howMany &&
                           ((joinedRun == "十" && chars[at] == "分" && !grammarNumber) ||
                            (joinedRun == "一" && chars[at] == "日" && !followsMonth(chars, i)));
      const bool compound = !counted && !words.edge[end] && !tenMinutes;
      const bool dictionaryWord =
          !counted && !howMany && words.isDictionaryWord(i, end) && !grammarNumber;
      const bool readAnyway = counted || hasSoundChange(run) || (howMany && value);
      if ((readAnyway || grammarWord) && !insideWord && !lexical && !compound && !dictionaryWord) {
        digits = value;
        if (digits == "0") digits.reset();  // 零時 れいじ: the dictionary's zero
        oneWord = !readAnyway;
      }
      if (!digits) {
        // The whole run goes to the dictionary, so that no tail of it is read as a number.
        output += chars[i];
        if (howMany) {
          ++i;
          continue;
        }
        output += joinedRun.substr(chars[i].size());
        i = end;
        continue;
      }
    }
    if (!digits) {
      output += chars[i];
      ++i;
      continue;
    }
    // 何百 reads as 三百 does, its なん for さん (なんびゃく, なんぜん).
    std::string counting = *digits;
    if (howMany) counting.front() = '3';
    std::optional<std::string> reading = readWithCounter(i, end, *digits, howMany);
    std::string counter;  // as written after the number, spaces included
    if (reading) {
      const std::size_t at = counterAt(chars, end);
      for (std::size_t k = end; k <= at; ++k) counter += chars[k];
      end = at + 1;
    }
    const bool spelledOut = kanji || reading.has_value();
    if (!reading) reading = readNumber(counting);
    if (howMany) reading = "なん" + reading->substr(std::string_view("さん").size());
    output += ' ';
    if (!spelledOut) {
      output += *reading;
    } else if (readings) {
      output += *digits + counter + ' ';
      const std::size_t spaces = counter.find_first_not_of(' ');
      readings->push_back({katakana(*reading),
                           spaces == std::string::npos ? counter : counter.substr(spaces),
                           oneWord});
    } else {
      output += katakana(*reading) + ' ';
    }
    i = end;
  }
  return output;
}

}  // namespace

std::vector<bool> verbalizedCharacters(std::string_view text, const std::vector<bool>& verbalized) {
  return preparedText(text, verbalized).verbalized;
}

std::string prepareText(std::string_view text) {
  const std::vector<std::string> chars = preparedText(text).chars;
  return readNumbers(chars, WordEdges(chars.size()));
}

std::string prepareText(std::string_view text, const JapaneseTokenizer& tokenizer,
                        JapaneseTokenizer::Workspace& workspace,
                        const std::vector<bool>& verbalized) {
  return prepareTextWithReadings(text, tokenizer, workspace, nullptr, verbalized);
}

std::string prepareTextWithReadings(std::string_view text, const JapaneseTokenizer& tokenizer,
                                    JapaneseTokenizer::Workspace& workspace,
                                    std::vector<SpelledNumber>* readings,
                                    const std::vector<bool>& verbalized) {
  const PreparedText prepared = preparedText(text, verbalized);
  const std::vector<std::string>& chars = prepared.chars;
  if (!hasNumber(chars)) return readNumbers(chars, WordEdges(chars.size()), readings);
  return readNumbers(chars, wordEdges(chars, tokenizer, workspace), readings, prepared.verbalized);
}

std::string readNumber(std::string_view digits) {
  std::string reading;
  if (digits.size() > 9) {
    for (char digit : digits) reading += word(digit);
    return reading;
  }
  for (char c : readDigits(withoutLeadingZeros(digits, 1))) {
    if (c != ' ') reading += c;
  }
  return reading;
}

std::string readDigits(std::string_view digits) {
  switch (digits.size()) {
    case 1:
      return word(digits[0]);
    case 2:
      return readTens(digits);
    case 3:
      return readHundreds(digits);
    case 4:
      return readThousands(digits, true);
    default:
      return digits.size() >= 5 && digits.size() <= 9 ? readLargeNumber(digits) : std::string();
  }
}

std::string readTens(std::string_view digits) {
  if (digits.size() != 2) return {};
  const char a = digits[0];
  const char b = digits[1];
  if (a == '0') return word(b);
  if (a == '1') return b == '0' ? "じゅう" : joined({"じゅう", word(b)});
  if (b == '0') return joined({word(a), "じゅう"});
  return joined({word(a), "じゅう", word(b)});
}

std::string readHundreds(std::string_view digits) {
  if (digits.size() != 3) return {};
  const char a = digits[0];
  std::string head = a == '1'   ? "ひゃく"
                     : a == '3' ? "さんびゃく"
                     : a == '6' ? "ろっぴゃく"
                     : a == '8' ? "はっぴゃく"
                                : joined({word(a), "ひゃく"});
  if (digits[1] == '0' && digits[2] == '0') return head;
  if (digits[1] == '0') return joined({head, word(digits[2])});
  return joined({head, readTens(digits.substr(1))});
}

std::string readThousands(std::string_view digits, bool standalone) {
  if (digits.size() != 4 || digits == "0000") return {};
  const std::string_view rest = withoutLeadingZeros(digits, 0);
  if (rest.size() == 3) return readHundreds(rest);
  if (rest.size() == 2) return readTens(rest);
  if (rest.size() == 1) return word(rest[0]);
  const char a = digits[0];
  std::string head = a == '1'   ? (standalone ? "せん" : "いっせん")
                     : a == '3' ? "さんぜん"
                     : a == '8' ? "はっせん"
                                : joined({word(a), "せん"});
  if (digits.substr(1) == "000") return head;
  if (digits[1] == '0') return joined({head, readTens(digits.substr(2))});
  return joined({head, readHundreds(digits.substr(1))});
}

std::string readLargeNumber(std::string_view digits) {
  if (digits.size() < 5 || digits.size() > 9) return {};
  const std::string_view high = digits.substr(0, digits.size() - 4);
  const std::string_view low = digits.substr(digits.size() - 4);
  std::string highReading;
  switch (high.size()) {
    case 1:
      highReading = joined({word(high[0]), "まん"});
      break;
    case 2:
      highReading = joined({readTens(high), "まん"});
      break;
    case 3:
      highReading = joined({readHundreds(high), "まん"});
      break;
    case 4:
      highReading = joined({readThousands(high, false), "まん"});
      break;
    default:  // nine digits: the first is a count of hundred millions
      highReading = joined({word(high[0]), "おく", readThousands(high.substr(1), false),
                            high.substr(1) == "0000" ? "" : "まん"});
      break;
  }
  return joined({highReading, readThousands(low, false)});
}

WordList makeWordList(std::string_view text) {
  WordList words;
  const std::u32string scalars = foundation::unicodeScalars(text);
  auto isHorizontalSpace = [](char32_t c) {
    return c == U'\t' ||
           foundation::generalCategory(c) == foundation::GeneralCategory::spaceSeparator;
  };
  std::size_t start = 0;
  while (start <= scalars.size()) {
    std::size_t end = start;
    while (end < scalars.size() && !foundation::isLineBreak(scalars[end])) ++end;
    if (end > start) {
      std::size_t first = start;
      std::size_t last = end;
      while (first < last && isHorizontalSpace(scalars[first])) ++first;
      while (last > first && isHorizontalSpace(scalars[last - 1])) --last;
      words.insert(foundation::nfc(
          foundation::utf8String(std::u32string_view(scalars).substr(first, last - first))));
    }
    start = end + 1;  // CR LF gives an empty line between, which is dropped
  }
  return words;
}

}  // namespace drovan::JapaneseCutlet
