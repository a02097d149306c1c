/*
 * Checks where model files are looked for and which path queries touch the disk. The tests steer
 * the lookup through HOME and XDG_DATA_HOME, which ScopedEnv swaps for one scope and then puts
 * back. Plain path queries are expected to leave the disk alone, while the synthesis root calls
 * create folders step by step, so the order of calls in that test matters. The environment belongs
 * to the whole process, so these tests can't share it with threads that read or change it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;

// Sets (or, with null, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv or unsetenv runs, because those calls
    // may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly after a later guard had set it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Held as a bare pointer and used again in the destructor, so the name must outlive the guard;
  // the string literals used here do.
  const char* name_;
  // Empty means the variable was unset, which differs from set to an empty string, so the
  // destructor can bring back either state.
  std::optional<std::string> old_;
};

TEST(ModelLocationsTest, ModelsRootFollowsTheDataFolderRules) {
  struct Case {
    const char* xdgDataHome;
    const char* home;
    const char* toolkitFolder;
  };
  const Case cases[] = {
      {"/srv/data", "/home/tester", "/srv/data/DrovanAudio"},
      // A relative or empty XDG_DATA_HOME is ignored, as the XDG rules say.
      {"relative/data", "/home/tester", "/home/tester/.local/share/DrovanAudio"},
      {"", "/home/tester", "/home/tester/.local/share/DrovanAudio"},
      {nullptr, "/home/tester", "/home/tester/.local/share/DrovanAudio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdgDataHome ? c.xdgDataHome : "(unset)");
    // Both guards live for one pass of the loop, so each case starts from the environment the test
    // was entered with.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome);
    ScopedEnv home("HOME", c.home);
    const fs::path toolkit = c.toolkitFolder;
    EXPECT_EQ(ModelLocations::toolkitFolder(), toolkit);
    EXPECT_EQ(ModelLocations::modelsRoot(), toolkit / "Models");
    EXPECT_EQ(ModelLocations::modelsRootOrTemporary(), toolkit / "Models");
    EXPECT_FALSE(fs::exists(toolkit)) << "asking for the root must not create it";
  }
}

TEST(ModelLocationsTest, SynthesisRootsUnderTheHomeCache) {
  foundation::TemporaryDirectory temp;
  // Declared after temp, so HOME is restored before the temporary directory object goes away.
  ScopedEnv home("HOME", temp.path().c_str());
  const fs::path cache = temp.path() / ".cache" / "drovanaudio";

  EXPECT_EQ(ModelLocations::synthesisCacheRootPath(), cache);
  EXPECT_FALSE(fs::exists(cache)) << "naming the cache root must not create it";

  // The models folder is named without being made; only the cache root is created.
  EXPECT_EQ(ModelLocations::synthesisModelsRoot(), cache / "Models");
  // The synthesisModelsRoot() call above made this folder; synthesisCacheRootPath() before it did
  // not.
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_FALSE(fs::exists(cache / "Models"));
  EXPECT_EQ(ModelLocations::synthesisCacheRoot(), cache);

  EXPECT_EQ(ModelLocations::ensureSynthesisModelsRoot(), cache / "Models");
  EXPECT_TRUE(fs::is_directory(cache / "Models"));
  // A second call finds the folders and keeps what is in them.
  std::ofstream(cache / "Models" / "kept").put('x');
  // The unnamed ofstream above is destroyed at the end of its statement, so the file is closed
  // before this call.
  EXPECT_EQ(ModelLocations::ensureSynthesisModelsRoot(), cache / "Models");
  EXPECT_TRUE(fs::exists(cache / "Models" / "kept"));
}

TEST(ModelLocationsTest, FamilyFolderJoinsTheRepositoryFolderName) {
  const struct {
    Repo::Value repo;
    const char* folder;
  } cases[] = {
      {Repo::campPlus, "/root/models/campplus"},
      {Repo::parakeetCtc110m, "/root/models/parakeet-ctc-110m-coreml"},
      {Repo::vad, "/root/models/silero-vad"},
  };
  for (const auto& c : cases) {
    const Repo repo(c.repo);
    SCOPED_TRACE(repo.folderName());
    EXPECT_EQ(ModelLocations::familyFolder("/root/models", repo), fs::path(c.folder));
  }
}

}  // namespace
}  // namespace drovan
