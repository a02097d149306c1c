/*
 * Classifies and converts single scalars for the Veltis rules, taking properties from ICU and
 * categories from foundation. ASCII input is settled by the constexpr tests of the header where
 * possible, and case conversion goes through UTF-8 only for runs with other scalars.
 */
#include "TTS/Veltis/VeltisScalars.h"

#include <unicode/uchar.h>

#include "foundation/Unicode.h"

namespace drovan::VeltisScalars {

bool isWhitespace(char32_t s) { return foundation::isWhitespace(s); }

bool isAlphabetic(char32_t s) {
  return u_hasBinaryProperty(static_cast<UChar32>(s), UCHAR_ALPHABETIC);
}

bool isControl(char32_t s) {
  return foundation::generalCategory(s) == foundation::GeneralCategory::control;
}

// Titlecase letters such as "ǅ" are a category of their own, neither upper nor lower case here.
bool isUppercaseLetter(char32_t s) {
  return foundation::generalCategory(s) == foundation::GeneralCategory::uppercaseLetter;
}

bool isLowercaseLetter(char32_t s) {
  return foundation::generalCategory(s) == foundation::GeneralCategory::lowercaseLetter;
}

bool isUnicodeAlphanumeric(char32_t s) {
  if (isAlphabetic(s)) return true;
  switch (foundation::generalCategory(s)) {
    case foundation::GeneralCategory::decimalNumber:
    case foundation::GeneralCategory::letterNumber:
    case foundation::GeneralCategory::otherNumber:
      return true;
    default:
      return false;
  }
}

bool isAlphanumeric(char32_t s) {
  // Must come first: it settles ASCII without a property lookup.
  if (isAscii(s)) return isDigit(s) || isAsciiLetter(s);
  return isUnicodeAlphanumeric(s);
}

bool isAsciiOnly(std::u32string_view scalars) {
  for (char32_t s : scalars) {
    if (!isAscii(s)) return false;
  }
  return true;
}

bool allDigits(std::u32string_view scalars) {
  for (char32_t s : scalars) {
    if (!isDigit(s)) return false;
  }
  return true;
}

bool startsWith(std::u32string_view scalars, std::u32string_view prefix) {
  // substr stops at the end, so a text shorter than the prefix simply compares unequal.
  return scalars.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::u32string_view scalars, std::u32string_view suffix) {
  // The size test must come first, or the subtraction wraps and substr throws.
  return scalars.size() >= suffix.size() &&
         scalars.substr(scalars.size() - suffix.size()) == suffix;
}

std::u32string fromAscii(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

std::u32string uppercased(std::u32string_view scalars) {
  if (isAsciiOnly(scalars)) {
    std::u32string out(scalars);
    for (char32_t& s : out) s = asciiUppercased(s);
    return out;
  }
  // Full mapping can change the length ("ß" becomes "SS"), so positions in the input may not fit
  // the result.
  return foundation::unicodeScalars(foundation::uppercased(foundation::utf8String(scalars)));
}

std::u32string lowercased(std::u32string_view scalars) {
  if (isAsciiOnly(scalars)) {
    std::u32string out(scalars);
    for (char32_t& s : out) s = asciiLowercased(s);
    return out;
  }
  return foundation::unicodeScalars(foundation::lowercased(foundation::utf8String(scalars)));
}

}  // namespace drovan::VeltisScalars
