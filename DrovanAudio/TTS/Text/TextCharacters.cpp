/*
 * Answers questions about one grapheme cluster and trims blanks from text, each time decoding the
 * UTF-8 into scalars first. Tests on the leading scalar go through firstScalar, tests on a whole
 * cluster through allScalars, and both trims share trimScalars with a different predicate. Nothing
 * is kept between calls.
 */
#include "TTS/Text/TextCharacters.h"

#include <unicode/uchar.h>

#include <charconv>

#include "foundation/Unicode.h"

namespace drovan::TextCharacters {
namespace {

// Four bytes hold the longest UTF-8 scalar, so a long cluster is not decoded whole. Empty input
// gives U+0000, which is neither alphabetic nor numeric, so isLetter and isNumber answer false for
// it.
char32_t firstScalar(std::string_view character) {
  auto scalars = foundation::unicodeScalars(character.substr(0, 4));
  return scalars.empty() ? U'\0' : scalars.front();
}

bool isSpaceSeparatorOrTab(char32_t scalar) {
  return scalar == U'\t' ||
         foundation::generalCategory(scalar) == foundation::GeneralCategory::spaceSeparator;
}

template <class Predicate>
std::string trimScalars(std::string_view text, Predicate trimmed) {
  auto scalars = foundation::unicodeScalars(text);
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && trimmed(scalars[begin])) ++begin;
  while (end > begin && trimmed(scalars[end - 1])) --end;
  // Empty text also ends here, as both bounds are 0.
  if (begin == 0 && end == scalars.size()) return foundation::decodeUtf8Lossy(text);
  return foundation::utf8String(std::u32string_view(scalars).substr(begin, end - begin));
}

template <class Predicate>
bool allScalars(std::string_view character, Predicate predicate) {
  auto scalars = foundation::unicodeScalars(character);
  // Without this the loop would accept an empty cluster, and isTrimmable("") would be true.
  if (scalars.empty()) return false;
  for (char32_t scalar : scalars) {
    if (!predicate(scalar)) return false;
  }
  return true;
}

}  // namespace

std::string trimSpacesAndTabs(std::string_view text) {
  return trimScalars(text, isSpaceSeparatorOrTab);
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  return trimScalars(text, [](char32_t s) { return foundation::isWhitespace(s); });
}

bool isLetter(std::string_view character) {
  return u_hasBinaryProperty(static_cast<UChar32>(firstScalar(character)), UCHAR_ALPHABETIC);
}

bool isNumber(std::string_view character) {
  return u_getIntPropertyValue(static_cast<UChar32>(firstScalar(character)), UCHAR_NUMERIC_TYPE) !=
         U_NT_NONE;
}

bool isWhitespace(std::string_view character) {
  return !character.empty() && foundation::isWhitespace(firstScalar(character));
}

bool isTrimmable(std::string_view character) {
  return allScalars(character, [](char32_t s) { return foundation::isWhitespace(s); });
}

bool isSpaceOrTab(std::string_view character) {
  return allScalars(character, isSpaceSeparatorOrTab);
}

bool hasEmojiScalar(std::string_view character) {
  // Looks past the first scalar, unlike isLetter. ASCII digits, "#" and "*" have the Emoji
  // property in Unicode, so a plain "7" also answers true.
  for (char32_t scalar : foundation::unicodeScalars(character)) {
    const auto c = static_cast<UChar32>(scalar);
    if (u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) {
      return true;
    }
  }
  return false;
}

bool parseInteger(std::string_view text, long long& value) {
  std::string_view digits = text;
  bool negative = false;
  // One sign is taken off here because from_chars refuses a leading "+". A second sign, as in
  // "+-5", then fails the digit check.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Parse with the sign attached so that the most negative value fits.
  std::string signedText;
  signedText.reserve(digits.size() + 1);
  if (negative) signedText.push_back('-');
  signedText.append(digits);
  long long parsed = 0;
  auto [end, error] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), parsed);
  // "9223372036854775808" stops here as out of range, while the same digits with "-" fit. `value`
  // is written only on success.
  if (error != std::errc() || end != signedText.data() + signedText.size()) return false;
  value = parsed;
  return true;
}

}  // namespace drovan::TextCharacters
