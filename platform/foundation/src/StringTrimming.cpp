/*
 * Strips white space from both ends of a text and returns the rest as a new string; one function
 * compares bytes with six ASCII characters, the other decodes UTF-8 and asks isWhitespace about
 * the scalars.
 */
#include "foundation/StringTrimming.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "foundation/Unicode.h"

namespace foundation {

std::string trimmedAsciiWhitespace(std::string_view text) {
  constexpr std::string_view whitespace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  // For " ab " first is 1 and the last match is 2, so the length is 2 - 1 + 1 = 2.
  return std::string(text.substr(first, text.find_last_not_of(whitespace) - first + 1));
}

std::string trimmedWhitespaceAndNewlines(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // An ill-formed sequence decodes to a negative value, which is never white space.
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 scalar;
    U8_NEXT(bytes, next, length, scalar);
    if (scalar < 0 || !isWhitespace(static_cast<char32_t>(scalar))) break;
    begin = next;
  }
  std::int32_t end = length;
  // Stops at begin, so a text of nothing but white space ends as an empty string.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 scalar;
    U8_PREV(bytes, begin, previous, scalar);
    if (scalar < 0 || !isWhitespace(static_cast<char32_t>(scalar))) break;
    end = previous;
  }
  return std::string(
      text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace foundation
