/*
 * Runs RegularExpression over UTF-8 text to check matching, options, replacement and errors.
 * Ranges are counted in bytes, so they can be passed straight to std::string::substr. Invalid
 * patterns and templates raise RegularExpressionError.
 */
#include <gtest/gtest.h>

#include "foundation/RegularExpression.h"

namespace {

using foundation::RegularExpression;

TEST(RegularExpressionTest, FindsAllWithByteRangesAndGroups) {
  RegularExpression digits("(\\d+)'");
  std::string text = "\xC3\xA9t\xC3\xA9 12' et 3'";
  auto all = digits.matches(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "12'");
  EXPECT_EQ(all[0].range.offset, 6u);  // two 2-byte characters, "t" and " " come first
  EXPECT_EQ(all[0].range.length, 3u);
  EXPECT_EQ(text.substr(all[1].range.offset, all[1].range.length), "3'");
  // Index 0 is the first capture group, not the whole match, which is in text.
  EXPECT_EQ(all[1].groupTexts[0], "3");
  EXPECT_EQ(digits.numberOfCaptureGroups(), 1u);
  EXPECT_EQ(digits.numberOfMatches("no digits"), 0u);
  EXPECT_FALSE(digits.firstMatch("none").has_value());

  RegularExpression optional("(a)|(b)");
  // Only the second alternative takes part in this match, so the first group is empty rather than
  // an empty string.
  auto m = optional.firstMatch("b");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->groups[0].has_value());
  EXPECT_TRUE(m->groups[1].has_value());
}

TEST(RegularExpressionTest, IcuSyntaxOptionsAndWholeMatch) {
  EXPECT_TRUE(RegularExpression("\\p{Han}+").matchesEntirely("\xE4\xB8\xAD\xE6\x96\x87"));
  EXPECT_FALSE(RegularExpression("\\p{Han}+")
                   .matchesEntirely("\xE4\xB8\xAD"
                                    "a"));
  RegularExpression::Options ci;
  ci.caseInsensitive = true;
  // Either spelling may match: folding ß to "ss" or comparing it with itself.
  EXPECT_TRUE(RegularExpression("stra\xC3\x9F"
                                "e",
                                ci)
                  .matchesEntirely("STRASSE") ||
              RegularExpression("stra\xC3\x9F"
                                "e",
                                ci)
                  .matchesEntirely("STRA\xC3\x9F"
                                   "E"));
  RegularExpression::Options lines;
  lines.anchorsMatchLines = true;
  // With the option, ^ matches after a line break as well; without it, just at the start of the
  // text.
  EXPECT_EQ(RegularExpression("^x", lines).numberOfMatches("x\nx\n"), 2u);
  EXPECT_EQ(RegularExpression("^x").numberOfMatches("x\nx\n"), 1u);
  RegularExpression::Options literal;
  literal.ignoreMetacharacters = true;
  EXPECT_TRUE(RegularExpression("a.b*", literal).matchesEntirely("a.b*"));
  EXPECT_TRUE(
      RegularExpression(RegularExpression::escapedPattern("1+1=2?")).matchesEntirely("1+1=2?"));
}

TEST(RegularExpressionTest, ReplacementTemplatesAndErrors) {
  RegularExpression swap("(\\w+)@(\\w+)");
  EXPECT_EQ(swap.replacingMatches("ana@host bob@box", "$2:$1"), "host:ana box:bob");
  // Escaping makes the dollar sign and backslash literal, so "$1\" is inserted as it stands and
  // not replaced by the first group.
  EXPECT_EQ(swap.replacingMatches("ana@host", RegularExpression::escapedTemplate("$1\\")), "$1\\");
  EXPECT_EQ(RegularExpression("\\s+").replacingMatches("a  b\t\tc", " "), "a b c");
  // The pattern has two groups, so a reference to a seventh is an error, not empty text.
  EXPECT_THROW(swap.replacingMatches("a@b", "$7"), foundation::RegularExpressionError);
  try {
    RegularExpression bad("(unclosed");
    FAIL();
  } catch (const foundation::RegularExpressionError& e) {
    EXPECT_EQ(e.code(), 2048);
    // The message quotes the pattern, which helps to find the faulty one.
    EXPECT_NE(e.description().find("(unclosed"), std::string::npos);
  }
}

}  // namespace
