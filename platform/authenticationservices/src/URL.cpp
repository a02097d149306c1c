#include "authenticationservices/URL.h"

#include <glib.h>

#include <algorithm>

namespace authservices {

namespace {

// Characters a URL never carries unescaped: controls, space and the ones URL syntax excludes.
// GLib's parser lets them through, a browser would quietly rewrite them.
bool hasForbiddenCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return true;
    if (std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      return true;
    }
    if (c == '%' && (i + 2 >= text.size() || !g_ascii_isxdigit(text[i + 1]) ||
                     !g_ascii_isxdigit(text[i + 2]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  // Covers NUL too, which would silently cut the C string GLib gets.
  if (text.empty() || hasForbiddenCharacter(text)) return std::nullopt;
  std::string owned(text);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string scheme = g_uri_get_scheme(uri);
  g_uri_unref(uri);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return URL(std::move(owned), std::move(scheme));
}

}  // namespace authservices
