#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace textproc::itn::en::decimal {

std::optional<std::string> parse(std::string_view text);
// The unscaled decimal reading of a lower-case text ("minus two point oh five" -> "-2.05").
std::optional<std::string> decimal_words(std::string_view p);
// Digit words to digits; an empty text gives the empty string.
std::optional<std::string> digit_words_to_string(std::string_view text);

}  // namespace textproc::itn::en::decimal
