/*
 * Keeps header fields as an ordered list of name and value pairs, so repeated fields survive, and
 * compares names without regard to ASCII case on every lookup.
 */
#include "urlsession/HTTPHeaderFields.h"

#include <algorithm>
#include <cctype>

namespace urlsession {

bool HTTPHeaderFields::namesEqual(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Drops every entry of that name, whatever its case, and appends the new one at the end of the
// list.
void HTTPHeaderFields::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void HTTPHeaderFields::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaderFields::remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& entry) { return namesEqual(entry.first, name); });
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
  std::optional<std::string> result;
  for (const auto& [key, value] : entries_) {
    if (!namesEqual(key, name)) continue;
    // Two entries "a" and "b" under one name read as "a, b", in insertion order.
    if (result) {
      *result += ", ";
      *result += value;
    } else {
      result = value;
    }
  }
  return result;
}

bool HTTPHeaderFields::contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& entry) { return namesEqual(entry.first, name); });
}

}  // namespace urlsession
