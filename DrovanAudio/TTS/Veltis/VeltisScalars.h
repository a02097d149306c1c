#pragma once

#include <string>
#include <string_view>

// Scalar tests and conversions shared by the Veltis text rules. The rules look at Unicode
// scalars one by one, never at grapheme clusters; "whitespace" is the White_Space property and
// "digit" the ASCII digits.
namespace drovan::VeltisScalars {

constexpr bool isDigit(char32_t s) { return s >= U'0' && s <= U'9'; }
constexpr bool isAsciiUpper(char32_t s) { return s >= U'A' && s <= U'Z'; }
constexpr bool isAsciiLower(char32_t s) { return s >= U'a' && s <= U'z'; }
constexpr bool isAsciiLetter(char32_t s) { return isAsciiUpper(s) || isAsciiLower(s); }
constexpr bool isAscii(char32_t s) { return s < 0x80; }
constexpr char32_t asciiLowercased(char32_t s) { return isAsciiUpper(s) ? s + 32 : s; }
constexpr char32_t asciiUppercased(char32_t s) { return isAsciiLower(s) ? s - 32 : s; }
// U+0021–U+002F, U+003A–U+0040, U+005B–U+0060, U+007B–U+007E.
constexpr bool isAsciiPunctuationOrSymbol(char32_t s) {
  return (s >= 0x21 && s <= 0x2F) || (s >= 0x3A && s <= 0x40) || (s >= 0x5B && s <= 0x60) ||
         (s >= 0x7B && s <= 0x7E);
}

bool isWhitespace(char32_t s);
bool isAlphabetic(char32_t s);
bool isControl(char32_t s);
bool isUppercaseLetter(char32_t s);  // general category Lu
bool isLowercaseLetter(char32_t s);  // general category Ll
// Alphabetic, or a decimal, letter or other number (the test for non-ASCII scalars).
bool isUnicodeAlphanumeric(char32_t s);
// An ASCII digit or letter; beyond ASCII, isUnicodeAlphanumeric.
bool isAlphanumeric(char32_t s);

bool isAsciiOnly(std::u32string_view scalars);
bool allDigits(std::u32string_view scalars);  // true for an empty run
bool startsWith(std::u32string_view scalars, std::u32string_view prefix);
bool endsWith(std::u32string_view scalars, std::u32string_view suffix);

// ASCII words of the rules' tables as scalars.
std::u32string fromAscii(std::string_view ascii);
// Full Unicode upper-casing of a run of scalars.
std::u32string uppercased(std::u32string_view scalars);
// Full Unicode lower-casing of a run of scalars.
std::u32string lowercased(std::u32string_view scalars);

}  // namespace drovan::VeltisScalars
