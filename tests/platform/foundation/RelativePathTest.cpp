/*
 * Checks which strings pass as plain relative paths, and that joining one of the others to a base
 * directory throws a FileError that quotes the refused path.
 */
#include <gtest/gtest.h>

#include "foundation/FileError.h"
#include "foundation/RelativePath.h"

namespace {

TEST(RelativePathTest, AcceptsOnlyPlainRelativePaths) {
  for (const char* good : {"config.json", "Encoder.mlmodelc/coremldata.bin", "a/b/c.txt",
                           "..hidden", "x..y/z", ".cache"}) {
    EXPECT_TRUE(foundation::isSafeRelativePath(good)) << good;
  }
  for (const char* bad : {"", "/etc/passwd", "../secret", "a/../../b", "a/..", "./a", "a/./b",
                          "a//b", "a/", ".", ".."}) {
    EXPECT_FALSE(foundation::isSafeRelativePath(bad)) << bad;
  }
  // The explicit length of 3 keeps the NUL inside the view; a bare literal would end at "a" and
  // not test the NUL.
  EXPECT_FALSE(foundation::isSafeRelativePath(std::string_view("a\0b", 3)));
}

TEST(RelativePathTest, SafeJoinNamesTheRejectedPath) {
  EXPECT_EQ(foundation::safeJoin("/models/repo", "sub/file.bin"),
            std::filesystem::path("/models/repo/sub/file.bin"));
  try {
    foundation::safeJoin("/models/repo", "../../etc/passwd");
    // Reached when safeJoin returns normally, so a missing exception fails the test.
    FAIL();
  } catch (const foundation::FileError& e) {
    EXPECT_EQ(e.kind(), foundation::FileError::Code::fileWriteInvalidFileName);
    EXPECT_NE(e.description().find("../../etc/passwd"), std::string::npos);
  }
}

}  // namespace
