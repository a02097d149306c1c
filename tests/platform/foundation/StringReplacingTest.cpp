/*
 * Feeds a table of texts to replaceOccurrences, which edits its argument in place, and compares
 * the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/StringReplacing.h"

namespace {

TEST(StringReplacing, ReplacesEveryOccurrenceOnceLeftToRight) {
  // In the first row the three spaces before c become two: the first pair shrinks to one, and the
  // third has no partner.
  struct Case {
    std::string text, of, with, expected;
  } const cases[] = {
      {"a  b   c", "  ", " ", "a b  c"},                 // one pass, no rescanning
      {"aaa", "a", "aa", "aaaaaa"},                      // replacement never searched again
      {"abab", "ab", "", ""},                            // deletion
      {"\xE2\x80\x99tis", "\xE2\x80\x99", "'", "'tis"},  // multi-byte pattern
      {"no match", "x", "y", "no match"},
      {"", "a", "b", ""},
      {"keep", "", "z", "keep"},  // empty pattern: unchanged
      {"~x~", "~", "\x01", "\x01x\x01"},
  };
  for (const auto& c : cases) {
    // The row keeps its original text for the failure message.
    std::string text = c.text;
    foundation::replaceOccurrences(text, c.of, c.with);
    EXPECT_EQ(text, c.expected) << "text '" << c.text << "' of '" << c.of << "'";
  }
}

}  // namespace
