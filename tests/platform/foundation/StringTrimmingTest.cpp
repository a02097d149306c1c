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

TEST(StringTrimming, DropsUnicodeWhitespaceAndLineBreaksAtBothEnds) {
  struct Case {
    std::string text, expected;
  } const cases[] = {
      {" \t\n\r\v\fa b\f\v\r\n\t ", "a b"},
      {"\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8\xC2\x85", "word"},  // NBSP, ideographic, LS, NEL
      {"\xE2\x80\x83"
       "a\xE2\x80\x83"
       "b\xE2\x80\x83",
       "a\xE2\x80\x83"
       "b"},                                                       // em space inside kept
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is not
      {"\xFF \xFF", "\xFF \xFF"},                                  // ill-formed bytes stay
      {" \xE2\x80", "\xE2\x80"},                                   // a cut sequence stays
      {"\xE3\x80\x80\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foundation::trimmedWhitespaceAndNewlines(c.text), c.expected)
        << "text '" << c.text << "'";
  }
}

}  // namespace
