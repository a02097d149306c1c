/*
 * Checks which custom schemes a callback accepts and which URLs it then recognises. Matching
 * ignores letter case but needs the complete scheme followed by its colon.
 */
#include <gtest/gtest.h>

#include "authenticationservices/Callback.h"

namespace authservices {
namespace {

TEST(CallbackTest, ValidSchemesFollowUrlSyntaxAndAreNotWebSchemes) {
  for (const char* scheme : {"myapp", "com.example.app", "x-auth+v2", "A1"}) {
    EXPECT_TRUE(Callback::customScheme(scheme).isValid()) << scheme;
  }
  // The scheme is given bare, so a trailing colon or slashes make it invalid, and web schemes are
  // refused in either case.
  for (const char* scheme :
       {"", "1app", "my app", "my_app", "myapp:", "myapp://", "http", "HTTPS", "caf\xc3\xa9"}) {
    EXPECT_FALSE(Callback::customScheme(scheme).isValid()) << scheme;
  }
}

TEST(CallbackTest, OnlyTheWholeSchemeMatches) {
  const Callback callback = Callback::customScheme("myapp");
  for (const char* url : {"myapp://cb?code=1", "myapp:cb", "MyApp://cb", "myapp:"}) {
    EXPECT_TRUE(callback.matchesURL(url)) << url;
  }
  for (const char* url : {"myappx://cb", "myap://cb", "xmyapp://cb", "myapp", "https://myapp/cb",
                          "https://example.test/?r=myapp://cb", ""}) {
    EXPECT_FALSE(callback.matchesURL(url)) << url;
  }
  // A callback with a refused scheme matches nothing, even a URL that carries that very scheme.
  EXPECT_FALSE(Callback::customScheme("http").matchesURL("http://example.test/"));
}

}  // namespace
}  // namespace authservices
