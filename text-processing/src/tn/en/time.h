/*
 * Declares the time parser, which returns nullopt for text it cannot read.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace textproc::tn::en::time {

std::optional<std::string> parse(std::string_view text);

}  // namespace textproc::tn::en::time
