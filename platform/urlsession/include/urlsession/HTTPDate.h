#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace urlsession {

// HTTP dates in the fixed form of the header fields that carry them ("Retry-After",
// "Last-Modified"): "Sun, 06 Nov 1994 08:49:37 GMT". Other forms are refused.
struct HTTPDate {
  static std::optional<std::chrono::system_clock::time_point> parse(std::string_view text);
};

}  // namespace urlsession
