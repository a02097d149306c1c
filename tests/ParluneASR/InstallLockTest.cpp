#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Engine/InstallLock.h"

namespace {

namespace fs = std::filesystem;

TEST(InstallLockTest, ASecondProcessWaitsForTheFirstToFinishInstalling) {
  const fs::path folder =
      fs::temp_directory_path() / ("install-lock-" + std::to_string(::getpid())) / "models";
  const fs::path installed = folder / "installed";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first program: installs slowly under the lock.
    parlune::InstallLock lock(folder);
    const char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(installed) << "complete";
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  {
    parlune::InstallLock lock(folder);
    // Only now may this one look: the first program's installation is whole.
    std::ifstream in(installed);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "complete");
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
  fs::remove_all(folder.parent_path());
}

}  // namespace
