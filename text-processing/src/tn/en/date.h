#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace textproc::tn::en::date {

std::optional<std::string> parse(std::string_view text);

}  // namespace textproc::tn::en::date

#include <cstdint>

namespace textproc::tn::en::date {

// The spoken form of a year; every value has one.
std::string verbalize_year(uint32_t y);
std::optional<std::string> month_from_text(std::string_view t);
std::string day_ordinal(uint32_t day);
std::optional<uint32_t> parse_day(std::string_view t);

}  // namespace textproc::tn::en::date
