#pragma once

// A check that can hold only once in a process (a line logged once per process, a main
// context nobody has taken yet) runs in a process of its own: the test starts this program
// again for itself alone, so that it holds whatever ran before it here, in any order and
// however many times the tests repeat.
//
//   TEST(Suite, Name) {
//     if (testsupport::ranInFreshProcess()) return;
//     ... the check, run only in the fresh process ...
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "process/Subprocess.h"

extern char** environ;

namespace testsupport {

inline constexpr const char* kFreshProcessVariable = "PARLUNE_TEST_FRESH_PROCESS";

inline std::string currentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

// Whether this process is the one started for the current test.
inline bool inFreshProcess() {
  const char* marked = std::getenv(kFreshProcessVariable);
  return marked != nullptr && currentTestName() == marked;
}

// In the fresh process: false, and the test goes on with its check. Otherwise: runs the
// current test alone in a fresh process of this program, reports that run's failure as this
// test's, and returns true.
inline bool ranInFreshProcess(std::chrono::milliseconds timeLimit = std::chrono::seconds(90)) {
  if (inFreshProcess()) return false;
  const std::string name = currentTestName();
  // One run of the one test, whatever the repeat, shuffle, shard and output settings of this
  // run: the fresh process writes no report of its own over this one's.
  EnvironmentChanges environment{{kFreshProcessVariable, name}};
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "GTEST_", 6) == 0) {
      const std::string entry(*e);
      environment[entry.substr(0, entry.find('='))] = std::nullopt;
    }
  }
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  const RunResult result = run({program, "--gtest_filter=" + name}, {}, environment, timeLimit);
  // A filter that matched nothing would pass too.
  const bool ranOne = result.out.find("[  PASSED  ] 1 test.") != std::string::npos;
  EXPECT_TRUE(result.exitStatus == 0 && ranOne) << name << " in a fresh process (" << program
                                                << ", exit status " << result.exitStatus << "):\n"
                                                << result.out << result.err;
  return true;
}

}  // namespace testsupport
