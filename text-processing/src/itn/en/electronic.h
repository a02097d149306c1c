/*
 * Turns spoken web and email addresses into written ones, with the builders for each address part
 * usable separately.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace textproc::itn::en::electronic {

std::optional<std::string> parse(std::string_view text);

}  // namespace textproc::itn::en::electronic

namespace textproc::itn::en::electronic {

std::string address_tail(std::string_view t);
std::string email_user(std::string_view t);

}  // namespace textproc::itn::en::electronic
