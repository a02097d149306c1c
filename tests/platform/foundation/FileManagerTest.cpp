/*
 * Exercises FileManager against a real file system: where application data goes, removal, atomic
 * writing, moving, replacing, listing and enumeration. Tests that touch files work inside a
 * TemporaryDirectory of their own, so they share no paths and can run in any order. The first test
 * changes environment variables instead and relies on ScopedEnv to put them back. Expected
 * failures arrive as FileError, whose kind or code tells the cases apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using foundation::FileError;
using foundation::FileManager;

// Sets or unsets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable, which differs from setting it to an empty string. The old
  // value is copied before the change, since setenv may invalidate the pointer from getenv.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Unsets the variable again if it did not exist before, rather than leaving it empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Holds the pointer alone, so the name must outlive the object; the string literals passed in
  // this test do.
  const char* name_;
  // Stays empty when the variable was not set at construction.
  std::optional<std::string> old_;
};

TEST(FileManagerTest, ApplicationSupportFollowsTheXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/data/xdg", "/home/ana", "/data/xdg"},
      {"/data/xdg/", "/home/ana", "/data/xdg"},
      {nullptr, "/home/ana", "/home/ana/.local/share"},
      {"", "/home/ana", "/home/ana/.local/share"},
      {"relative/dir", "/home/ana", "/home/ana/.local/share"},  // relative: ignored
      {"/", "/home/ana", "/home/ana/.local/share"},             // never the root
  };
  for (const auto& c : cases) {
    // Both guards end with the loop body, so each case starts from the original environment.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(FileManager::applicationSupportDirectory(), fs::path(c.expected))
        << (c.xdg ? c.xdg : "(unset)");
  }
  // Without a usable HOME the password database decides; whatever it gives, never "/".
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  // HOME is set but counts as unusable, as "/" would put the data in the root folder.
  ScopedEnv home("HOME", "/");
  // The result depends on the account running the test: a folder from its password entry, or an
  // error if there is none to use. Both outcomes pass, provided the folder is absolute and not the
  // root, or the error names Application Support.
  try {
    auto folder = FileManager::applicationSupportDirectory();
    EXPECT_NE(folder, fs::path("/"));
    EXPECT_FALSE(folder.empty());
    EXPECT_TRUE(folder.is_absolute());
  } catch (const FileError& e) {
    EXPECT_NE(e.description().find("Application Support"), std::string::npos);
  }
}

TEST(FileManagerTest, RemovalNeverFollowsLinksOutOfTheFolder) {
  foundation::TemporaryDirectory root;
  auto outside = root.path() / "outside";
  FileManager::createDirectory(outside / "keep");
  FileManager::writeFile(outside / "keep" / "precious.txt", "keep me");
  FileManager::writeFile(outside / "file.txt", "keep me too");

  auto victim = root.path() / "models" / "repo";
  FileManager::createDirectory(victim / "sub" / "deeper");
  FileManager::writeFile(victim / "sub" / "deeper" / "a.bin", "a");
  FileManager::writeFile(victim / ".hidden", "h");
  // The links cover a folder at the top level, a folder deeper down, a file and a target that does
  // not exist. A removal that followed one of the first three could destroy the data in outside,
  // while one that checked targets could stumble over the last.
  fs::create_directory_symlink(outside, victim / "link-to-dir");
  fs::create_directory_symlink(outside / "keep", victim / "sub" / "link-deeper");
  fs::create_symlink(outside / "file.txt", victim / "link-to-file");
  fs::create_symlink(root.path() / "nowhere", victim / "dangling");

  FileManager::removeItem(victim);
  EXPECT_FALSE(FileManager::itemExists(victim));
  EXPECT_EQ(FileManager::readFile(outside / "keep" / "precious.txt"), "keep me");
  EXPECT_EQ(FileManager::readFile(outside / "file.txt"), "keep me too");

  // A link given as the item itself is removed as a link.
  auto link = root.path() / "link";
  fs::create_directory_symlink(outside, link);
  FileManager::removeItem(link);
  EXPECT_FALSE(FileManager::itemExists(link));
  // The link is gone but its target still has its contents.
  EXPECT_TRUE(FileManager::isDirectory(outside / "keep"));

  // The folder was already removed above, so removeItem must report it as not found, while
  // removeItemIfExists below returns false for the same path.
  try {
    FileManager::removeItem(victim);
    FAIL();
  } catch (const FileError& e) {
    EXPECT_TRUE(e.isNotFound());
    EXPECT_EQ(e.code(), 4);
  }
  EXPECT_FALSE(FileManager::removeItemIfExists(victim));
}

TEST(FileManagerTest, AtomicWriteReplacesWholeAndKeepsMode) {
  foundation::TemporaryDirectory dir;
  auto file = dir.path() / ".drovanaudio-revision";
  FileManager::writeAtomically(file, "first");
  EXPECT_EQ(FileManager::readFile(file), "first");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A newly created file gets mode 0644; the chmod that follows gives the second write a different
  // mode to preserve.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(file.c_str(), 0600);
  // The new content is far longer than "first", so the size check also shows that nothing of the
  // old content remains.
  FileManager::writeAtomically(file, std::string(100000, 'z'));
  EXPECT_EQ(FileManager::fileSize(file), 100000u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(FileManager::contentsOfDirectory(dir.path()).size(), 1u);
  // Missing parent folders are not created; the write fails.
  EXPECT_THROW(FileManager::writeAtomically(dir.path() / "no" / "such" / "dir", "x"), FileError);
}

TEST(FileManagerTest, MoveRefusesToOverwriteAndReplaceSwapsFolders) {
  foundation::TemporaryDirectory dir;
  auto a = dir.path() / "a.txt";
  auto b = dir.path() / "b.txt";
  FileManager::writeFile(a, "A");
  FileManager::writeFile(b, "B");
  // An existing destination makes moveItem fail and leaves both files in place, which the
  // replacement below depends on.
  try {
    FileManager::moveItem(a, b);
    FAIL();
  } catch (const FileError& e) {
    EXPECT_EQ(e.kind(), FileError::Code::fileWriteFileExists);
  }
  // The destination comes first and the replacement second, the reverse of moveItem. The
  // replacement is consumed: b now reads "A" and a no longer exists.
  FileManager::replaceItem(b, a);
  EXPECT_EQ(FileManager::readFile(b), "A");
  EXPECT_FALSE(FileManager::itemExists(a));
  FileManager::moveItem(b, a);
  EXPECT_EQ(FileManager::readFile(a), "A");

  auto oldDir = dir.path() / "model.mlmodelc";
  auto newDir = dir.path() / "model.mlmodelc.new";
  // The old folder is given nested content so that a merge would show: after the replacement,
  // weights must be gone and the new file present.
  FileManager::createDirectory(oldDir / "weights");
  FileManager::writeFile(oldDir / "weights" / "old.bin", "old");
  FileManager::createDirectory(newDir);
  FileManager::writeFile(newDir / "coremldata.bin", "new");
  FileManager::replaceItem(oldDir, newDir);
  EXPECT_EQ(FileManager::readFile(oldDir / "coremldata.bin"), "new");
  EXPECT_FALSE(FileManager::itemExists(oldDir / "weights"));
  EXPECT_FALSE(FileManager::itemExists(newDir));
}

TEST(FileManagerTest, ListingSizesAndTemporaryItems) {
  // Declared outside the block so the path can still be checked after the TemporaryDirectory has
  // been destroyed.
  fs::path kept;
  {
    foundation::TemporaryDirectory dir("listing-");
    kept = dir.path();
    FileManager::writeFile(dir.path() / "b", "12345");
    FileManager::writeFile(dir.path() / ".a", "");
    FileManager::createDirectory(dir.path() / "c");
    auto listed = FileManager::contentsOfDirectory(dir.path());
    // An assertion that ends the test, because the lines below index into the list. Hidden items
    // are counted, and names come sorted, with ".a" before "b".
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].filename(), ".a");
    EXPECT_EQ(listed[1].filename(), "b");
    EXPECT_EQ(FileManager::fileSize(dir.path() / "b"), 5u);
    EXPECT_TRUE(FileManager::isDirectory(dir.path() / "c"));
    EXPECT_FALSE(FileManager::isRegularFile(dir.path() / "c"));
    EXPECT_THROW(FileManager::fileSize(dir.path() / "missing"), FileError);
    auto temp = FileManager::makeTemporaryFile(dir.path(), "drovanaudio-streaming-", ".raw");
    EXPECT_TRUE(FileManager::isRegularFile(temp));
    EXPECT_EQ(temp.extension(), ".raw");
    EXPECT_THROW(FileManager::contentsOfDirectory(dir.path() / "b"), FileError);
  }
  EXPECT_FALSE(FileManager::itemExists(kept));
}

TEST(FileManagerTest, EnumerationSeesHiddenItemsSkipsOnRequestAndNeverEntersLinks) {
  foundation::TemporaryDirectory root;
  auto tree = root.path() / "repo";
  FileManager::createDirectory(tree / "Encoder.mlmodelc" / "weights");
  FileManager::writeFile(tree / "Encoder.mlmodelc" / "weights" / "weight.bin", "w");
  FileManager::createDirectory(tree / ".cache");
  FileManager::writeFile(tree / ".cache" / "model.bin.partial", "p");
  FileManager::writeFile(tree / "vocab.json", "{}");
  // The link points to the parent of the tree, so an enumeration that followed it would meet the
  // tree again and again.
  fs::create_directory_symlink(root.path(), tree / "loop");

  std::vector<std::string> seen;
  // Links are marked with "@" to show that they are reported as links and not as the folders they
  // point to.
  FileManager::enumerate(tree, [&](const foundation::DirectoryEntry& entry) {
    seen.push_back(entry.relativePath.string() +
                   (entry.type == foundation::DirectoryEntry::Type::symbolicLink ? "@" : ""));
    // Skipping applies to what lies below the entry, not the entry itself, so Encoder.mlmodelc is
    // seen but its weights folder is not.
    return entry.path.extension() == ".mlmodelc" ? foundation::EnumerationAction::skipDescendants
                                                 : foundation::EnumerationAction::proceed;
  });
  // Sorted so that the comparison does not depend on the order of the visits.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{".cache", ".cache/model.bin.partial",
                                            "Encoder.mlmodelc", "loop@", "vocab.json"}));
  int visits = 0;
  FileManager::enumerate(tree, [&](const foundation::DirectoryEntry&) {
    ++visits;
    return foundation::EnumerationAction::stop;
  });
  // The tree holds several items, so a single visit proves that stop ends the whole enumeration.
  EXPECT_EQ(visits, 1);
  EXPECT_THROW(
      FileManager::enumerate(tree / "missing",
                             [](const auto&) { return foundation::EnumerationAction::proceed; }),
      FileError);
}

}  // namespace
