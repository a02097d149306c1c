/*
 * Turns spoken dates into written text, and offers the year reading on its own for other callers.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace textproc::itn::en::date {

std::optional<std::string> parse(std::string_view text);

}  // namespace textproc::itn::en::date

#include "common/text.h"

namespace textproc::itn::en::date {

std::optional<i128> parse_year(std::string_view text);

}  // namespace textproc::itn::en::date
