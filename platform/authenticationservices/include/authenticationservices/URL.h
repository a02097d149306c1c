#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace authservices {

// An absolute URL as the sign-in window gets it; relative references are not URLs here.
class URL {
 public:
  // Nothing when the text is not an absolute URL (no scheme, bad characters, bad authority).
  static std::optional<URL> parse(std::string_view text);

  // The scheme, lower-cased (schemes compare case-insensitively).
  const std::string& scheme() const { return scheme_; }
  // The text the URL was parsed from.
  const std::string& absoluteString() const { return text_; }
  // Only web pages are shown in a sign-in window.
  bool isWebURL() const { return scheme_ == "http" || scheme_ == "https"; }

 private:
  URL(std::string text, std::string scheme) : text_(std::move(text)), scheme_(std::move(scheme)) {}
  std::string text_;
  std::string scheme_;
};

}  // namespace authservices
