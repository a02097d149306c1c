/*
 * Runs one test that must end at the macro's return.
 */
#include <gtest/gtest.h>

#include "ci/SkipOrFail.h"

TEST(SkipOrFailProbe, CannotRun) {
  SKIP_OR_FAIL_UNDER_CI() << "the probe's reason";
  ADD_FAILURE() << "went on after the skip";
}
