/*
 * Checks a custom callback scheme and compares URLs with it; an invalid scheme matches nothing.
 */
#include "authenticationservices/Callback.h"

#include <glib.h>

namespace authservices {

bool Callback::isValid() const {
  if (scheme_.empty() || !g_ascii_isalpha(scheme_[0])) return false;
  for (char c : scheme_) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return g_ascii_strcasecmp(scheme_.c_str(), "http") != 0 &&
         g_ascii_strcasecmp(scheme_.c_str(), "https") != 0;
}

bool Callback::matchesURL(std::string_view url) const {
  // The size test keeps the index in range. With scheme "app", "app:/x" goes on, while "apple:/x"
  // has "l" at index 3 and fails.
  if (!isValid() || url.size() <= scheme_.size() || url[scheme_.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme_.size(); ++i) {
    if (g_ascii_tolower(url[i]) != g_ascii_tolower(scheme_[i])) return false;
  }
  return true;
}

}  // namespace authservices
