/*
 * Declares an entry point that takes a text and returns an optional string.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace textproc::itn::en::measure {

std::optional<std::string> parse(std::string_view text);

}  // namespace textproc::itn::en::measure
