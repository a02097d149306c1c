#pragma once

#include <string>
#include <string_view>

namespace foundation {

// `text` without the ASCII whitespace (space, \t, \n, \r, \v, \f) at both ends; other bytes,
// including non-ASCII spaces, are kept.
std::string trimmedAsciiWhitespace(std::string_view text);

}  // namespace foundation
