#pragma once

#include <string>
#include <string_view>
#include <vector>

// Character tests shared by the text front end's rules. A "character" is an extended
// grapheme cluster; its properties are those of its first scalar.
namespace drovan::TextCharacters {

// The text without leading and trailing space separators (Zs) and tabs; line breaks stay.
std::string trimSpacesAndTabs(std::string_view text);
// The text without leading and trailing White_Space scalars (line breaks included).
std::string trimWhitespaceAndNewlines(std::string_view text);

bool isLetter(std::string_view character);      // first scalar Alphabetic
bool isNumber(std::string_view character);      // first scalar has a numeric type
bool isWhitespace(std::string_view character);  // first scalar White_Space
// Every scalar is White_Space (what trimming of blanks and line breaks removes).
bool isTrimmable(std::string_view character);
// Every scalar is a space separator or a tab (what trimming of spaces and tabs removes).
bool isSpaceOrTab(std::string_view character);
// Some scalar has the Emoji or Emoji_Presentation property.
bool hasEmojiScalar(std::string_view character);

// Optional "+" or "-", one or more ASCII digits, nothing else, within the signed 64-bit range.
bool parseInteger(std::string_view text, long long& value);

}  // namespace drovan::TextCharacters
