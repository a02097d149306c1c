// Text preparation and number reading of JapaneseCutlet.
#include <unicode/uchar.h>

#include <array>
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

std::string prepareText(std::string_view text) {
  const std::vector<std::string> characters = foundation::graphemeClusters(text);
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const std::string& character = characters[i];
    const bool tilde = character == "\u301C" || character == "\uFF5E";
    if (tilde && i + 1 < characters.size() && isDecimalDigit(characters[i + 1])) {
      replaced += "から";
    } else if (auto full = smallKatakana().find(character); full != smallKatakana().end()) {
      replaced += full->second;
    } else {
      replaced += character;
    }
  }

  std::string output;
  std::string digits;
  auto flush = [&] {
    if (digits.empty()) return;
    output += ' ';
    output += readNumber(digits);
    digits.clear();
  };
  for (const std::string& character : foundation::graphemeClusters(foundation::nfkc(replaced))) {
    if (isAsciiDigit(character)) {
      digits += character;
      continue;
    }
    flush();
    output += character;
  }
  flush();
  return output;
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
