/*
 * Pins down the values the URL layer hands to its callers: the parts of a parsed URL, resolved
 * redirect targets, encoded paths, the proxy chosen for a host, and the codes and texts of errors.
 * Each test builds its own objects, so none depends on another having run. Parsing gives an
 * optional result, which is why a test asserts it before reading through it.
 */
#include <gtest/gtest.h>

#include "urlsession/HTTPDate.h"
#include "urlsession/ProxySettings.h"
#include "urlsession/URL.h"
#include "urlsession/URLError.h"

namespace {

using urlsession::HTTPDate;
using urlsession::ProxySettings;
using urlsession::URL;
using urlsession::URLError;

TEST(URLTest, ParsesAbsoluteURLsAndRejectsTheRest) {
  auto url = URL::fromString("https://Hub.Example.com:8443/api/models/a/b?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "hub.example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/api/models/a/b");
  EXPECT_EQ(url->query(), "x=1");

  // The brackets of an IPv6 literal are not part of the host. port() reports only what was
  // written, while effectivePort() falls back to the scheme's default, here 80.
  auto plain = URL::fromString("http://[::1]/x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host(), "::1");
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->effectivePort(), 80);

  // A bare host:port such as proxy.corp:8080 must fail too, although the text before its colon
  // could pass for a scheme.
  for (const char* bad : {"", "no scheme", "proxy.corp:8080", "127.0.0.1:3128", "http://a b/",
                          "http://host/\x01", "/relative/path"}) {
    EXPECT_FALSE(URL::fromString(bad)) << bad;
  }
}

TEST(URLTest, ResolvesRedirectLocationsAndComparesOrigins) {
  auto base = *URL::fromString("https://hub.example.com/m/resolve/main/file.bin");
  EXPECT_EQ(base.resolving("/other")->absoluteString(), "https://hub.example.com/other");
  // A relative location replaces only the last path segment, so file.bin gives way to sibling.
  EXPECT_EQ(base.resolving("sibling")->absoluteString(),
            "https://hub.example.com/m/resolve/main/sibling");
  auto cdn = *base.resolving("https://cdn.example.net/blob?sig=1");
  EXPECT_FALSE(base.isSameOrigin(cdn));
  // An explicit 443 equals the omitted https port and host case is ignored; a different scheme or
  // port makes another origin.
  EXPECT_TRUE(base.isSameOrigin(*URL::fromString("https://HUB.example.com:443/x")));
  EXPECT_FALSE(base.isSameOrigin(*URL::fromString("http://hub.example.com/x")));
  EXPECT_FALSE(base.isSameOrigin(*URL::fromString("https://hub.example.com:444/x")));
}

TEST(URLTest, PercentEncodesPathsWithThePathCharacterSet) {
  // A percent sign is itself encoded, so a path that is already encoded would be encoded twice.
  // The é becomes its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(URL::percentEncodePath("a b/c%d/é:@!"), "a%20b/c%25d/%C3%A9:@!");
}

TEST(URLTest, ProxyExceptionsMatchHostsAndDomainSuffixes) {
  ProxySettings proxies;
  proxies.httpsProxy = ProxySettings::proxyURL("proxy.corp", 3128);
  proxies.exceptions = {".internal.example", "exact.example.com"};
  EXPECT_EQ(proxies.proxyFor("https", "hub.example.com"), "http://proxy.corp:3128");
  EXPECT_EQ(proxies.proxyFor("http", "hub.example.com"), std::nullopt);  // no HTTP proxy
  EXPECT_EQ(proxies.proxyFor("https", "a.internal.example"), std::nullopt);
  EXPECT_EQ(proxies.proxyFor("https", "internal.example"), std::nullopt);
  // The match must fall on a label boundary: this host ends in internal.example but is not under
  // that domain.
  EXPECT_EQ(proxies.proxyFor("https", "notinternal.example"), "http://proxy.corp:3128");
  EXPECT_EQ(proxies.proxyFor("https", "EXACT.example.com"), std::nullopt);
  // Loopback hosts bypass the proxy without being listed in the exceptions.
  for (const char* loopback : {"localhost", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_EQ(proxies.proxyFor("https", loopback), std::nullopt) << loopback;
  }
  EXPECT_EQ(ProxySettings::proxyURL("::1", 8080), "http://[::1]:8080");
}

TEST(URLTest, ErrorsCarryThePlatformDomainCodesAndTexts) {
  URLError timedOut(URLError::Code::timedOut, "http://x/");
  EXPECT_EQ(timedOut.domain(), "NSURLErrorDomain");
  EXPECT_EQ(timedOut.code(), -1001);
  EXPECT_STREQ(timedOut.what(), "The request timed out.");
  EXPECT_FALSE(timedOut.isCancellation());
  URLError cancelled(URLError::Code::cancelled);
  EXPECT_EQ(cancelled.code(), -999);
  EXPECT_TRUE(platform::isCancellation(cancelled));
  EXPECT_EQ(URLError(URLError::Code::cannotConnectToHost).description(),
            "Could not connect to the server.");
}

TEST(URLTest, HTTPDatesParseOnlyInTheirFixedForm) {
  auto date = HTTPDate::parse("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(date);
  // 784111777 is 9075 days of 86400 seconds plus 31777 seconds, which is 08:49:37 UTC.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*date), 784111777);
  // Impossible values are refused, not carried over: 31 Feb must not turn into 3 March.
  for (const char* bad : {"", "7", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(HTTPDate::parse(bad)) << bad;
  }
}

}  // namespace
