/*
 * Maps a file into memory through MappedFile and reads it after the file has been removed and the
 * mapping moved. Empty files give a valid object without a mapping, while folders and missing
 * paths throw FileError.
 */
#include <gtest/gtest.h>

#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/MappedFile.h"
#include "foundation/TemporaryDirectory.h"

namespace {

TEST(MappedFileTest, MapsFilesAndCopesWithEmptyAndRemovedOnes) {
  foundation::TemporaryDirectory dir;
  auto path = dir.path() / "speech.wav";
  std::string content(70000, 'w');
  // A distinct last byte shows that the mapping reaches the end of the content.
  content[69999] = 'z';
  foundation::FileManager::writeFile(path, content);
  foundation::MappedFile mapped(path);
  EXPECT_TRUE(mapped.isMapped());
  foundation::FileManager::removeItem(path);  // the mapping keeps the bytes
  ASSERT_EQ(mapped.size(), content.size());
  EXPECT_EQ(mapped.bytes()[69999], 'z');
  foundation::MappedFile moved = std::move(mapped);
  EXPECT_EQ(moved.bytes()[0], 'w');
  // Moving hands over the mapping and leaves the source with size zero.
  EXPECT_EQ(mapped.size(), 0u);

  auto empty = dir.path() / "empty.raw";
  foundation::FileManager::writeFile(empty, "");
  foundation::MappedFile none(empty);
  EXPECT_EQ(none.size(), 0u);
  // mmap refuses a length of zero, so an empty file has nothing mapped.
  EXPECT_FALSE(none.isMapped());
  EXPECT_THROW(foundation::MappedFile(dir.path()), foundation::FileError);
  EXPECT_THROW(foundation::MappedFile(dir.path() / "missing"), foundation::FileError);
}

}  // namespace
