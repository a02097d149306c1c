#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ci/SkipOrFail.h"
#include "process/Subprocess.h"

// The probe is a one-test program whose test ends with SKIP_OR_FAIL_UNDER_CI.
namespace {

struct Case {
  std::optional<std::string> ci;
  int exitStatus;
  const char* mustShow;
  const char* mustNotShow;
};

TEST(SkipOrFailTest, SkipsWithItsReasonElsewhereAndFailsUnderCI) {
  const Case cases[] = {
      {std::nullopt, 0, "[  SKIPPED ] SkipOrFailProbe.CannotRun", "[  FAILED  ]"},
      {"true", 1, "[  FAILED  ] SkipOrFailProbe.CannotRun", "[  SKIPPED ]"},
      // Set but empty still counts as CI, as it does for the rest of the tests.
      {"", 1, "[  FAILED  ] SkipOrFailProbe.CannotRun", "[  SKIPPED ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ci ? "CI=" + *c.ci : "CI unset");
    testsupport::RunResult r = testsupport::run({SKIP_OR_FAIL_PROBE}, {}, {{"CI", c.ci}});
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out;
    EXPECT_NE(r.out.find(c.mustShow), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.mustNotShow), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the probe's reason"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("went on after the skip"), std::string::npos) << r.out;
  }
}

}  // namespace
