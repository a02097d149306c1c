#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

// True when the CI variable is set, whatever its value.
inline bool underCI() { return std::getenv("CI") != nullptr; }

}  // namespace testsupport

// Ends the current test because it cannot run here, with the reason streamed after it:
//   if (!isolated) SKIP_OR_FAIL_UNDER_CI() << "no private network namespace";
// Elsewhere that is a skip with its reason. Under CI it is a failure: CTest counts a skipped
// GoogleTest case as passed, so a CI machine that lacks what a suite needs would report the
// suite green without running it.
#define SKIP_OR_FAIL_UNDER_CI()                                                                \
  return GTEST_MESSAGE_(                                                                       \
      ::testsupport::underCI() ? "cannot run, and under CI (CI set) that is a failure: " : "", \
      ::testsupport::underCI() ? ::testing::TestPartResult::kFatalFailure                      \
                               : ::testing::TestPartResult::kSkip)
