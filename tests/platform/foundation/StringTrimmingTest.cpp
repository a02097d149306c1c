#include <gtest/gtest.h>

#include <string>

#include "foundation/StringTrimming.h"

namespace {

TEST(StringTrimming, DropsAsciiWhitespaceAtBothEndsOnly) {
  struct Case {
    std::string text, expected;
  } const cases[] = {
      {"  word  ", "word"},
      {" \t\n\r\v\fa b\f\v\r\n\t ", "a b"},  // every ASCII whitespace; inner space kept
      {"a\tb", "a\tb"},
      {"", ""},
      {" \t\n", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // non-ASCII space kept
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foundation::trimmedAsciiWhitespace(c.text), c.expected) << "text '" << c.text << "'";
  }
}

}  // namespace
