#pragma once

#include <optional>
#include <string>
#include <vector>

namespace urlsession {

// Where a session sends its requests: per scheme an optional proxy URL ("http://host:port",
// credentials and other proxy schemes as libcurl accepts them) and hosts that go direct.
// Loopback hosts (localhost, 127.0.0.0/8, ::1) always go direct, like the platform's own
// proxy handling, so that a proxy set for the outside world never captures local servers.
struct ProxySettings {
  std::optional<std::string> httpProxy;   // for http:// requests
  std::optional<std::string> httpsProxy;  // for https:// requests (tunnelled with CONNECT)
  // Host names, domain suffixes (".example.com" or "example.com") and addresses that bypass the
  // proxy; "*" bypasses it for every host.
  std::vector<std::string> exceptions;

  // From the environment: `https_proxy`/`HTTPS_PROXY`, `http_proxy`/`HTTP_PROXY` and
  // `no_proxy`/`NO_PROXY` (lower case wins; empty values count as unset).
  static ProxySettings fromEnvironment();
  // No proxy at all.
  static ProxySettings direct() { return {}; }
  // "http://" + host + ":" + port, the form a host and port pair of a proxy dictionary gives.
  static std::string proxyURL(const std::string& host, int port);

  // The proxy URL for a request to `scheme`://`host`, or none when it goes direct.
  std::optional<std::string> proxyFor(const std::string& scheme, const std::string& host) const;

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

}  // namespace urlsession
