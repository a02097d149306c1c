#pragma once

#include <optional>
#include <string>

#include "urlsession/HTTPHeaderFields.h"
#include "urlsession/ProxySettings.h"

namespace urlsession {

// How a session makes its requests. `defaultConfiguration()` mirrors the platform's default
// session configuration: 60 s request (idle) time-out, 7 days resource time-out, proxies of the
// environment, redirects followed.
struct URLSessionConfiguration {
  // Seconds a request may go without receiving any data (connecting and waiting for the
  // response included) before it fails with `timedOut`; a request's own time-out wins.
  double timeoutIntervalForRequest = 60.0;
  // Seconds the whole transfer may take, redirects included, before it fails with `timedOut`.
  double timeoutIntervalForResource = 604800.0;
  // Proxies; none means the environment's, read when the session is created.
  std::optional<ProxySettings> connectionProxyDictionary;
  // Header fields added to every request that does not set them itself.
  HTTPHeaderFields httpAdditionalHeaders;
  // "User-Agent" unless a request or `httpAdditionalHeaders` sets one.
  std::string userAgent;
  // Redirects (301, 302, 303, 307, 308) are followed up to `maximumRedirects`; "Authorization"
  // goes only to the origin it was set for.
  bool followRedirects = true;
  int maximumRedirects = 16;
  // Accepted for shape; requests fail at once when the network is unreachable.
  bool waitsForConnectivity = false;

  static URLSessionConfiguration defaultConfiguration();
  static std::string defaultUserAgent();
};

}  // namespace urlsession
