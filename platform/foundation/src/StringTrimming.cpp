#include "foundation/StringTrimming.h"

namespace foundation {

std::string trimmedAsciiWhitespace(std::string_view text) {
  constexpr std::string_view whitespace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(whitespace) - first + 1));
}

}  // namespace foundation
