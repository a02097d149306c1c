/*
 * Checks the lookup of resource files in a bundle folder by name and extension, against a folder
 * made for the test, and the directory of the running program. A lookup gives a path for a regular
 * file directly in the folder and nothing otherwise.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace foundation {
namespace {

TEST(Bundle, FindsRegularFilesByNameAndExtensionOnly) {
  TemporaryDirectory dir;
  const auto folder = dir.path() / "Things.bundle";
  // A directory with a file-like name: the path exists, yet the lookup must refuse it.
  std::filesystem::create_directories(folder / "sub.json");
  FileManager::writeFile(folder / "lexicon.tsv.zz", "x");
  FileManager::writeFile(folder / "README", "x");
  // Exists next to the bundle, so "../outside" has to be refused for leaving the folder, not for
  // being absent.
  FileManager::writeFile(dir.path() / "outside.json", "x");
  std::filesystem::create_symlink(folder / "README", folder / "linked.txt");

  const Bundle bundle(folder);
  EXPECT_TRUE(bundle.exists());
  struct Case {
    const char* name;
    const char* extension;
    bool found;
  };
  // Name and extension are joined by a dot, so "lexicon.tsv" with "zz" and "lexicon" with "tsv.zz"
  // reach the same file. An empty extension adds no dot, as README shows.
  for (const auto& c :
       {Case{"lexicon.tsv", "zz", true}, Case{"lexicon", "tsv.zz", true}, Case{"README", "", true},
        Case{"linked", "txt", true}, Case{"lexicon.tsv", "", false},
        Case{"lexicon.tsv", "ZZ", false}, Case{"sub", "json", false},
        Case{"../outside", "json", false}, Case{"", "", false}, Case{"..", "", false}}) {
    const auto url = bundle.url(c.name, c.extension);
    EXPECT_EQ(url.has_value(), c.found) << c.name << " . " << c.extension;
    if (url) {
      EXPECT_EQ(url->parent_path(), folder);
    }
  }

  const Bundle missing(dir.path() / "Missing.bundle");
  EXPECT_FALSE(missing.exists());
  EXPECT_FALSE(missing.url("lexicon.tsv", "zz"));
  EXPECT_FALSE(Bundle(folder / "README").exists());  // a file is no bundle
}

TEST(Bundle, ExecutableDirectoryHoldsTheRunningProgram) {
  const auto directory = Bundle::executableDirectory();
  EXPECT_TRUE(directory.is_absolute());
  // glibc keeps argv[0] here, so this holds when the program was started by a path that still
  // resolves from the current directory.
  EXPECT_EQ(directory, std::filesystem::canonical(program_invocation_name).parent_path());
  EXPECT_TRUE(std::filesystem::is_regular_file(directory / program_invocation_short_name));
}

}  // namespace
}  // namespace foundation
