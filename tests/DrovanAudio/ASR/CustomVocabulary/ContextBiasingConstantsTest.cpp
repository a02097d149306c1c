/*
 * Checks the tuning values for vocabulary rescoring: the similarity threshold chosen by vocabulary
 * size, and defaults that environment variables can override. Each override test sets a variable
 * through ScopedEnv, reads the value and lets the destructor put the old state back. The
 * environment belongs to the whole process, so a value left behind would reach later tests. Text
 * that does not parse gives the default and not an error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <optional>
#include <string>

#include "ASR/CustomVocabulary/ContextBiasingConstants.h"

namespace drovan {
namespace {

// Sets one variable for the scope of a test and restores what was there.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The old value is copied because setenv can
  // invalidate the pointer from getenv, while only the pointer to the name is kept, so the name
  // must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) previous_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // An empty previous_ means the variable was not set, which differs from being set to an empty
  // string.
  ~ScopedEnv() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(ContextBiasingConstantsTest, RescorerConfigTiersByVocabularySize) {
  const struct {
    std::int64_t size;
    // The sizes sit on both sides of each step: 10 and 11, then 100 and 101. A negative size falls
    // into the lowest tier.
    float minSimilarity;
  } cases[] = {{-5, 0.50f}, {0, 0.50f}, {10, 0.50f}, {11, 0.55f}, {100, 0.55f}, {101, 0.60f}};
  for (const auto& c : cases) {
    auto config = ContextBiasingConstants::rescorerConfig(c.size);
    EXPECT_FLOAT_EQ(config.minSimilarity, c.minSimilarity) << c.size;
    EXPECT_FLOAT_EQ(config.cbw, 4.5f) << c.size;
  }
  // The two defaults stay apart on purpose.
  EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultCbw, 3.0f);
  EXPECT_DOUBLE_EQ(ContextBiasingConstants::defaultMarginSeconds, 0.1);
}

TEST(ContextBiasingConstantsTest, IntegerOverrideIsStrict) {
  const struct {
    const char* value;
    // The default is 1, so every row with a rejected text expects 1. The number of twenty digits
    // is too large for 64 bits and gives the default, not the largest value, which is itself
    // accepted.
    std::int64_t expected;
  } cases[] = {{nullptr, 1},
               {"+3", 3},
               {"-2", -2},
               {"0", 0},
               {"2.5", 1},
               {" 3", 1},
               {"3 ", 1},
               {"0x10", 1},
               {"", 1},
               {"+", 1},
               {"+-3", 1},
               {"99999999999999999999", 1},
               {"9223372036854775807", 9223372036854775807LL}};
  for (const auto& c : cases) {
    ScopedEnv env("DROVAN_CBW_TAPER_PIVOT", c.value);
    EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), c.expected)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(ContextBiasingConstantsTest, FloatOverridesFollowStrtofOverTheWholeValue) {
  const struct {
    const char* value;
    // The default is 2. Leading white space is rejected although strtof alone would skip it, and
    // so is anything after the number.
    float expected;  // NaN means NaN
  } cases[] = {{nullptr, 2.0f},   {"1.5", 1.5f},   {"1e1", 10.0f}, {"nan", NAN},
               {"INF", INFINITY}, {"0x1p1", 2.0f}, {" 1.5", 2.0f}, {"1.5 ", 2.0f},
               {"1,5", 2.0f},     {"", 2.0f},      {"\t1", 2.0f},  {"-1", -1.0f}};
  for (const auto& c : cases) {
    ScopedEnv env("DROVAN_CBW_TAPER_EXP", c.value);
    const float got = ContextBiasingConstants::defaultShortTermCbwTaperExponent();
    // NaN is unequal to itself, so it needs its own check.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.value;
    } else {
      EXPECT_FLOAT_EQ(got, c.expected) << (c.value ? c.value : "(unset)");
    }
  }
  {
    ScopedEnv env("DROVAN_SPOTTER_MIN_SIM", "0.7");
    EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.7f);
  }
  {
    // A negative threshold is passed through and not clamped to 0.
    ScopedEnv env("DROVAN_SPOTTER_MIN_SIM", "-1");
    EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), -1.0f);
  }
  {
    ScopedEnv env("DROVAN_SPOTTER_MIN_SIM_MULTI", nullptr);
    EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(), 0.0f);
  }
}

TEST(ContextBiasingConstantsTest, RescueSwitchReadsWordsInAnyCase) {
  const struct {
    const char* value;
    // Only the words for "off" in these rows disable the switch. Other text, such as "maybe", an
    // empty value or "false " with its trailing space, leaves it on.
    bool expected;
  } cases[] = {{nullptr, true},  {"off", false},  {"NO", false}, {"0", false},
               {"False", false}, {"TRUE", true},  {"on", true},  {"false ", true},
               {"2", true},      {"maybe", true}, {"", true}};
  for (const auto& c : cases) {
    ScopedEnv env("DROVAN_SPOTTER_RESCUE", c.value);
    EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueEnabled(), c.expected)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(ContextBiasingConstantsTest, OverridesAreReadAfreshOnEveryAccess) {
  ScopedEnv first("DROVAN_SPOTTER_MIN_SIM", "0.25");
  EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.25f);
  // Changes the variable behind the guard's back; a value cached at the first read would still be
  // 0.25. The guard later restores what was there before the test.
  setenv("DROVAN_SPOTTER_MIN_SIM", "0.5", 1);
  EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.5f);
}

}  // namespace
}  // namespace drovan
