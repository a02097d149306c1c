/*
 * Parses, resolves and compares URLs with libcurl's URL parser. Plain parsing and reference
 * resolution share one routine, which differs only in whether a base is set on the curl handle
 * first. The parts are read back from that handle, so the stored text is curl's absolute form and
 * not the caller's input.
 */
#include "urlsession/URL.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace urlsession {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// Copies one component out of the handle and frees curl's buffer. A missing component and a failed
// read both come back as nullopt.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string result(value);
  curl_free(value);
  return result;
}

bool hasForbiddenCharacters(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::optional<URL> URL::fromString(std::string_view text) { return parse(nullptr, text); }

std::optional<URL> URL::resolving(std::string_view reference) const {
  return parse(&text_, reference);
}

std::optional<URL> URL::parse(const std::string* base, std::string_view text) {
  // Spaces, control characters and DEL are rejected up front, before curl sees the text.
  if (text.empty() || hasForbiddenCharacters(text)) return std::nullopt;
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (base != nullptr &&
      curl_url_set(handle.get(), CURLUPART_URL, base->c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  // With a base set, curl resolves the text as a reference against it.
  const std::string owned(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  URL url;
  auto full = part(handle.get(), CURLUPART_URL);
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  if (!full || !scheme) return std::nullopt;
  url.text_ = *full;
  url.scheme_ = *scheme;
  if (auto host = part(handle.get(), CURLUPART_HOST)) {
    url.host_ = *host;
    // Lower-cased so that host comparison ignores case; the brackets of an IPv6 literal are
    // dropped below, so "[::1]" is kept as "::1".
    for (auto& c : url.host_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (url.host_.size() >= 2 && url.host_.front() == '[' && url.host_.back() == ']') {
      url.host_ = url.host_.substr(1, url.host_.size() - 2);
    }
  }
  if (auto port = part(handle.get(), CURLUPART_PORT)) {
    try {
      url.port_ = std::stoi(*port);
    } catch (...) {
      return std::nullopt;
    }
  }
  url.path_ = part(handle.get(), CURLUPART_PATH).value_or("/");
  url.query_ = part(handle.get(), CURLUPART_QUERY);
  return url;
}

int URL::effectivePort() const noexcept {
  if (port_) return *port_;
  if (scheme_ == "http") return 80;
  if (scheme_ == "https") return 443;
  // No port is known for other schemes, so two such URLs without a port count as equal in
  // isSameOrigin.
  return -1;
}

bool URL::isSameOrigin(const URL& other) const noexcept {
  return scheme_ == other.scheme_ && host_ == other.host_ &&
         effectivePort() == other.effectivePort();
}

// Encodes byte by byte, so a UTF-8 character becomes several escapes. Slashes are kept as
// separators, while "?", "#" and "%" are escaped: a space becomes "%20", and an existing "%20"
// becomes "%2520".
std::string URL::percentEncodePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool unreserved =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/' ||
        std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace urlsession
