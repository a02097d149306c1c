/*
 * Checks edit distance on text, where the unit is a visible character, and on vectors, where it is
 * an element.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Utils/StringUtils.h"

namespace drovan {
namespace {

TEST(StringUtilsTest, DistanceCountsUserPerceivedCharacters) {
  const struct {
    const char* a;
    const char* b;
    std::size_t distance;
  } table[] = {
      {"flaw", "lawn", 2},
      {"", "abc", 3},
      {"abc", "", 3},
      {"abc", "abc", 0},
      {"e\u0301", "\u00e9", 0},         // canonically equivalent
      {"caf\u00e9", "cafe", 1},         // one character, not one byte
      {"\U0001F1E9\U0001F1EA", "", 1},  // a flag is one character
      {"kitten", "sitting", 3},
  };
  // For example, "flaw" becomes "lawn" by deleting f and appending n, which is 2; "kitten" needs
  // two substitutions and one insertion, which is 3.
  for (const auto& row : table)
    EXPECT_EQ(StringUtils::levenshteinDistance(std::string_view(row.a), std::string_view(row.b)),
              row.distance)
        << row.a << " / " << row.b;
}

TEST(StringUtilsTest, DistanceOverArraysUsesElementEquality) {
  const std::vector<std::string> abc{"a", "b", "c"}, ac{"a", "c"};
  // Deleting "b" is the single edit.
  EXPECT_EQ(StringUtils::levenshteinDistance(abc, ac), 1u);
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{1, 2}), 2u);
}

}  // namespace
}  // namespace drovan
