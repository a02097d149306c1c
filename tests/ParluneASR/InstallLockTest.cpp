#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Engine/InstallLock.h"
#include "foundation/FileError.h"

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

// Reading installed models needs no write access: a lock that cannot be taken is then gone
// without, and nothing is made on disk. Changing the folder needs the lock, and the error names
// the folder that cannot be made.
TEST(InstallLockTest, ReadingGoesOnWithoutALockThatChangingNeeds) {
  const fs::path root =
      fs::temp_directory_path() / ("install-lock-ro-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path file = root / "a-file";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    fs::path folder;
  };
  const Case cases[] = {
      {"folder missing", root / "absent" / "Models"},
      {"a file in the way", file / "Models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      parlune::InstallLock lock(c.folder, parlune::InstallLock::Purpose::read);
      EXPECT_FALSE(lock.held());
    }
    EXPECT_FALSE(fs::exists(c.folder));
    EXPECT_FALSE(fs::exists(root / "absent"));
  }
  try {
    parlune::InstallLock lock(file / "Models");
    ADD_FAILURE() << "a lock inside a file";
  } catch (const foundation::FileError& e) {
    EXPECT_NE(e.description().find("create the folder \xE2\x80\x9C" + (file / "Models").string()),
              std::string::npos)
        << e.description();
  }
  // A lock file that exists but cannot be written is taken for reading.
  const fs::path models = root / "Models";
  { parlune::InstallLock lock(models); }
  ASSERT_TRUE(fs::exists(models / ".install.lock"));
  {
    parlune::InstallLock lock(models, parlune::InstallLock::Purpose::read);
    EXPECT_TRUE(lock.held());
  }
  fs::remove_all(root);
}

}  // namespace
