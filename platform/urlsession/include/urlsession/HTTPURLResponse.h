#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "urlsession/HTTPHeaderFields.h"
#include "urlsession/URL.h"

namespace urlsession {

// The final response of a request, after any redirects were followed.
struct HTTPURLResponse {
  // The URL that answered (the last one of a redirect chain).
  URL url;
  int statusCode = 0;
  HTTPHeaderFields allHeaderFields;

  std::optional<std::string> value(std::string_view field) const {
    return allHeaderFields.value(field);
  }
  // The "Content-Length" of the body, -1 when the server did not announce one.
  std::int64_t expectedContentLength() const;
  // "Content-Type" without parameters, lower-cased; none when absent.
  std::optional<std::string> mimeType() const;
};

}  // namespace urlsession
