#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "urlsession/HTTPHeaderFields.h"
#include "urlsession/URL.h"

namespace urlsession {

// One HTTP request: URL, method (GET or HEAD), header fields and an optional time-out.
struct URLRequest {
  explicit URLRequest(URL url, std::optional<double> timeoutInterval = std::nullopt)
      : url(std::move(url)), timeoutInterval(timeoutInterval) {}

  URL url;
  std::string httpMethod = "GET";
  HTTPHeaderFields allHTTPHeaderFields;
  // Seconds without any data before the request fails with `timedOut`; none uses the session
  // configuration's `timeoutIntervalForRequest`.
  std::optional<double> timeoutInterval;

  void setValue(std::string_view value, std::string_view field) {
    allHTTPHeaderFields.set(field, value);
  }
  std::optional<std::string> value(std::string_view field) const {
    return allHTTPHeaderFields.value(field);
  }
};

}  // namespace urlsession
