#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace webauth {

// What the addon and its sign-in helper program say to each other: one JSON line each way.
// The addon sends a request; the helper answers with one result; a later line "cancel" (or
// the end of its input) tells the helper to close its window.

struct HelperRequest {
  std::string url;
  std::string callbackScheme;
  std::vector<std::pair<std::string, std::string>> headers;
  // The X11 window the sign-in window belongs to.
  std::optional<std::uint64_t> windowHandle;
  bool ephemeral = true;
};

struct HelperResult {
  std::optional<std::string> callbackURL;
  // A session error: its code and description.
  std::optional<long> errorCode;
  std::string errorMessage;
};

// A line that is not a message of the expected shape.
class HelperProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lines are written without their newline and parsed without it.
std::string encodeRequest(const HelperRequest& request);
HelperRequest decodeRequest(const std::string& line);
std::string encodeResult(const HelperResult& result);
HelperResult decodeResult(const std::string& line);

}  // namespace webauth
