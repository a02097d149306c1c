/*
 * Reads proxy settings from the environment and decides per request whether a proxy applies. The
 * decision picks the proxy by scheme, then lets loopback hosts and listed exceptions go direct,
 * comparing lowercased names throughout.
 */
#include "urlsession/ProxySettings.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace urlsession {
namespace {

// The lower-case name wins, and a variable set to nothing counts as unset, so the search moves on
// to the other one.
std::optional<std::string> environment(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // ".localhost" is 10 characters long, so at least one more must stand in front of it.
  if (host.size() > 10 && host.ends_with(".localhost")) return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

bool matchesException(const std::string& host, std::string_view entry) {
  if (entry == "*") return true;
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The character before the suffix must be a dot: "example.com" covers "api.example.com" but not
  // "badexample.com".
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  ProxySettings settings;
  settings.httpsProxy = environment("https_proxy", "HTTPS_PROXY");
  settings.httpProxy = environment("http_proxy", "HTTP_PROXY");
  if (auto list = environment("no_proxy", "NO_PROXY")) {
    std::string_view rest(*list);
    while (!rest.empty()) {
      auto end = rest.find_first_of(", ");
      auto item = rest.substr(0, end);
      // Commas and spaces both separate, so "a, b" produces an empty item between them, which is
      // skipped here.
      if (!item.empty()) settings.exceptions.push_back(lowercased(item));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return settings;
}

std::string ProxySettings::proxyURL(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<std::string> ProxySettings::proxyFor(const std::string& scheme,
                                                   const std::string& host) const {
  const auto& proxy = scheme == "https" ? httpsProxy : scheme == "http" ? httpProxy : std::nullopt;
  if (!proxy || proxy->empty()) return std::nullopt;
  const std::string name = lowercased(host);
  if (isLoopback(name)) return std::nullopt;
  for (const auto& entry : exceptions) {
    if (matchesException(name, lowercased(entry))) return std::nullopt;
  }
  return proxy;
}

}  // namespace urlsession
