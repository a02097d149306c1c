#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

// Spoken English number words to integers, and the shared pieces of the spoken-to-written
// parsers. A value that does not fit in a signed 128-bit integer is no reading.
namespace textproc::itn::en {

std::optional<char> digit_word_value(std::string_view word);
std::vector<std::string_view> number_tokens(std::string_view text);
std::vector<std::string_view> whitespace_tokens(std::string_view text);
std::string digits_only(std::string_view text);

namespace cardinal {

using Reader = std::optional<i128> (*)(std::string_view);

std::optional<i128> words_to_number(std::string_view text);
std::optional<i128> words_to_number_aviation(std::string_view text);
std::optional<std::string> parse_with(std::string_view text, Reader reader);
// The whole-expression cardinal class: parse_with and the ordinary reading.
std::optional<std::string> parse(std::string_view text);

}  // namespace cardinal

// The decimal text of a reading that must fit a signed 64-bit integer: numbers beyond it
// are left as spoken rather than printed wrapped.
std::optional<std::string> i64_text(std::optional<i128> v);

}  // namespace textproc::itn::en
