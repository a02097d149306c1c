#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace urlsession {

// An absolute URL, parsed and normalised by libcurl's URL parser. Construction from text fails
// (returns none) for anything that is not an absolute URL with a scheme, and for text holding
// spaces or control characters, so that callers can report a bad URL before any request.
class URL {
 public:
  static std::optional<URL> fromString(std::string_view text);

  // The URL as text, normalised (scheme and host in lower case).
  const std::string& absoluteString() const noexcept { return text_; }
  const std::string& scheme() const noexcept { return scheme_; }
  // Host without brackets for IPv6 literals; empty for URLs without an authority.
  const std::string& host() const noexcept { return host_; }
  // The port written in the URL, if any.
  std::optional<int> port() const noexcept { return port_; }
  // The port used to connect: the explicit one, else the scheme's default (-1 when unknown).
  int effectivePort() const noexcept;
  // Percent-encoded path as written ("/" when the URL has none).
  const std::string& path() const noexcept { return path_; }
  std::optional<std::string> query() const { return query_; }

  // Resolves a reference (absolute, or relative such as a "Location" header) against this URL.
  std::optional<URL> resolving(std::string_view reference) const;

  // Same scheme, host and effective port.
  bool isSameOrigin(const URL& other) const noexcept;

  // Percent-encodes every byte that may not appear in a URL path (unreserved characters,
  // sub-delimiters, ":", "@" and "/" stay as they are).
  static std::string percentEncodePath(std::string_view path);

  friend bool operator==(const URL& a, const URL& b) noexcept { return a.text_ == b.text_; }

 private:
  URL() = default;
  static std::optional<URL> parse(const std::string* base, std::string_view text);

  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
};

}  // namespace urlsession
