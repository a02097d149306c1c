#include <gtest/gtest.h>

#include "foundation/FileError.h"
#include "foundation/FileHandle.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace {

using foundation::FileHandle;

TEST(FileHandleTest, AppendsTruncatesAndReadsBack) {
  foundation::TemporaryDirectory dir;
  auto partial = dir.path() / "model.bin.partial";
  {
    auto out = FileHandle::creatingTruncated(partial);
    out.write("0123456789");
    out.synchronize();
    out.close();
    out.close();  // harmless
  }
  {
    // Resume: append after what is there, as a ranged download does.
    auto out = FileHandle::forWriting(partial);
    EXPECT_EQ(out.seekToEnd(), 10u);
    out.write("abc");
    EXPECT_EQ(out.offset(), 13u);
    out.truncate(5);  // a bad tail is cut off and writing continues there
    out.write("XY");
  }
  auto in = FileHandle::forReading(partial);
  EXPECT_EQ(in.read(3), "012");
  EXPECT_EQ(in.readToEnd(), "34XY");
  EXPECT_EQ(in.read(10), "");
  EXPECT_THROW(in.write("no"), foundation::FileError);
  try {
    FileHandle::forReading(dir.path() / "missing");
    FAIL();
  } catch (const foundation::FileError& e) {
    EXPECT_TRUE(e.isNotFound());
  }
}

}  // namespace
