/*
 * Checks that parsing accepts absolute URLs and returns an empty result for anything malformed,
 * from spaces to broken percent escapes.
 */
#include <gtest/gtest.h>

#include <string>

#include "authenticationservices/URL.h"

namespace authservices {
namespace {

TEST(URLTest, AbsoluteUrlsParseWithLowerCasedScheme) {
  struct Case {
    const char* text;
    const char* scheme;
    bool web;
  };
  for (const Case& c :
       {Case{"https://example.test/signin?x=1&y=%20", "https", true},
        Case{"HTTP://127.0.0.1:8080/", "http", true}, Case{"myapp://cb?code=4%2F0", "myapp", false},
        Case{"file:///etc/passwd", "file", false},
        Case{"https://b\xc3\xbc\x63her.test/", "https", true}}) {
    auto url = URL::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->isWebURL(), c.web) << c.text;
  }
}

TEST(URLTest, RejectsWhatIsNotAnAbsoluteUrl) {
  for (std::string text :
       {"", "not a url", "/relative", "example.test/path", "https://exa mple/",
        "https://example.test/\t", "https://example.test/%zz", "https://example.test/%2",
        "https://example.test/<x>", "https://[::1/", "://nothing"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
  // The explicit length of 22 takes in the 21 visible characters and the NUL; a plain literal
  // would end before it.
  EXPECT_FALSE(URL::parse(std::string("https://example.test/\0x", 22)));
}

}  // namespace
}  // namespace authservices
