#pragma once

#include <string>
#include <string_view>

namespace foundation {

// `text` without the ASCII whitespace (space, \t, \n, \r, \v, \f) at both ends; other bytes,
// including non-ASCII spaces, are kept.
std::string trimmedAsciiWhitespace(std::string_view text);
// `text` without the Unicode white space (the White_Space property: spaces of every width and
// line breaks, U+0085, U+2028 and U+2029 included) at both ends; bytes that are not UTF-8 are
// kept.
std::string trimmedWhitespaceAndNewlines(std::string_view text);

}  // namespace foundation
