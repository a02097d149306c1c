#pragma once

#include <string>
#include <string_view>

namespace authservices {

// Which navigation ends a sign-in: here, any URL of one custom scheme.
class Callback {
 public:
  static Callback customScheme(std::string scheme) { return Callback(std::move(scheme)); }

  const std::string& scheme() const { return scheme_; }
  // A scheme by URL syntax (a letter, then letters, digits, "+", "-" or "."), and not a web
  // scheme: "http" or "https" would end the sign-in on its own first page.
  bool isValid() const;
  // True when the URL's whole scheme is this scheme. Schemes are case-insensitive and the web
  // engine hands them over lower-cased, so the comparison ignores ASCII case, nothing else.
  bool matchesURL(std::string_view url) const;

 private:
  explicit Callback(std::string scheme) : scheme_(std::move(scheme)) {}
  std::string scheme_;
};

}  // namespace authservices
