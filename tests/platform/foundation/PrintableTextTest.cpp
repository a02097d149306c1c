/*
 * Checks that printableText keeps readable UTF-8 and turns control characters and invalid bytes
 * into visible escapes.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/PrintableText.h"

namespace {

TEST(PrintableTextTest, ControlCharactersAndBrokenBytesAreEscaped) {
  const struct {
    std::string text, printable;
  } cases[] = {
      {"plain text, caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80",
       "plain text, caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"\x1B[31mred\x1B[0m", "\\x1B[31mred\\x1B[0m"},
      {"one\ntwo\r\tthree", "one\\x0Atwo\\x0D\\x09three"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7F", "del\\x7F"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\u{9B}2J"},
      {"bad\xFF\xC3", "bad\\xFF\\xC3"},
      {"overlong\xC0\xAF surrogate\xED\xA0\x80", "overlong\\xC0\\xAF surrogate\\xED\\xA0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(foundation::printableText(c.text), c.printable);
}

}  // namespace
