/*
 * Exercises a rule table that maps lower-cased keys to replacement text through adding, looking
 * up, removing and clearing. The table is reached through free functions and outlives a single
 * test, so the fixture empties it before and after each one.
 */
#include <gtest/gtest.h>

#include "custom_rules.h"

using namespace textproc;

namespace {
class CustomRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { custom_rules::clear_rules(); }
  void TearDown() override { custom_rules::clear_rules(); }
};
}  // namespace

TEST_F(CustomRulesTest, KeysAreLowerCasedAndLookupsTrimmed) {
  custom_rules::add_rule("Hello World", "Hi There");
  EXPECT_EQ(custom_rules::parse("  hello world "), "Hi There");
  EXPECT_EQ(custom_rules::parse("HELLO WORLD"), "Hi There");
  custom_rules::add_rule("\u00C9COLE", "school");  // full Unicode lower-casing
  EXPECT_EQ(custom_rules::parse("\u00E9cole"), "school");
}

TEST_F(CustomRulesTest, ReplacingKeepsThePosition) {
  custom_rules::add_rule("one", "1");
  custom_rules::add_rule("two", "2");
  // "ONE" lower-cases to the existing key "one", so this replaces the first rule and the count
  // stays at 2.
  custom_rules::add_rule("ONE", "uno");
  EXPECT_EQ(custom_rules::rule_count(), 2u);
  EXPECT_EQ(custom_rules::parse("one"), "uno");
}

TEST_F(CustomRulesTest, SurroundingSpaceInAKeyNeverMatches) {
  // The key keeps its spaces while parse trims its input, so the two never become equal.
  // remove_rule lower-cases without trimming and still finds it.
  custom_rules::add_rule(" padded ", "P");
  EXPECT_EQ(custom_rules::parse("padded"), std::nullopt);
  EXPECT_EQ(custom_rules::parse(" padded "), std::nullopt);
  EXPECT_TRUE(custom_rules::remove_rule(" PADDED "));
}

TEST_F(CustomRulesTest, RemoveAndClear) {
  custom_rules::add_rule("a b", "Written  Text");
  // The replacement comes back unchanged, with its capitals and double space.
  EXPECT_EQ(custom_rules::parse("a b"), "Written  Text");
  EXPECT_FALSE(custom_rules::remove_rule("missing"));
  EXPECT_TRUE(custom_rules::remove_rule("A B"));
  EXPECT_FALSE(custom_rules::remove_rule("a b"));
  custom_rules::add_rule("x", "");
  custom_rules::clear_rules();
  EXPECT_EQ(custom_rules::rule_count(), 0u);
  EXPECT_FALSE(custom_rules::remove_rule("x"));
}
