#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace textproc::itn::en::money {

std::optional<std::string> parse(std::string_view text);

// True when `text` is a spoken amount of dollars and cents that no written amount can hold
// (cents of one hundred or more, "five dollars and one hundred twenty cents"). A sentence
// keeps such a phrase as spoken: a shorter part of it would read as a different amount.
bool is_unwritable_amount(std::string_view text);

}  // namespace textproc::itn::en::money
