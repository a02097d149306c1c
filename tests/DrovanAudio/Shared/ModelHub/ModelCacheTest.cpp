/*
 * Tests the on-disk side of the model cache without a network, using small folders built in a
 * temporary directory. The first test follows one folder through its life: files are checked
 * against size and content id, an unmarked folder is adopted under a revision, and a change of
 * revision empties it. The second checks which leftovers inside a bundle make the model count as
 * missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Shared/ModelHub/ModelCache.h"
#include "Shared/ModelHub/ModelHub.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;

TEST(ModelCacheTest, VerificationAdoptionAndMarkers) {
  foundation::TemporaryDirectory temp;
  const fs::path folder = temp.path() / "repo";
  fs::create_directories(folder / "M.mlmodelc");
  std::ofstream(folder / "M.mlmodelc" / "coremldata.bin") << "abc";
  std::ofstream(folder / "keep.json") << "hello";
  std::ofstream(folder / "keep.json.partial") << "he";
  using K = RemoteFile::ContentID::Kind;
  // git blob id of "hello": sha1("blob 5\0hello").
  const RemoteFile::ContentID blob{K::gitBlobSHA1, "b6fc4c620b67d95f953a5c1c1230aaab5db5a1b0"};
  EXPECT_TRUE(ModelCache::verifyCachedFile(folder / "keep.json", 5, blob));
  EXPECT_FALSE(ModelCache::verifyCachedFile(folder / "keep.json", 6, blob));
  // Without a content id the answer is no, even though the size matches: a size alone does not
  // prove the contents.
  EXPECT_FALSE(ModelCache::verifyCachedFile(folder / "keep.json", 5, std::nullopt));
  EXPECT_FALSE(ModelCache::verifyCachedFile(folder / "nothing", 5, blob));
  // A link to the right bytes is still not a cached file.
  fs::create_symlink(folder / "keep.json", temp.path() / "linked.json");
  EXPECT_FALSE(ModelCache::verifyCachedFile(temp.path() / "linked.json", 5, blob));

  // Adoption keeps what verifies, deletes the rest and then writes the revision marker. The
  // bundle's file has its listed size of 3, so it is the digest that decides here.
  ModelCache::adoptUnmarkedCache(
      folder, "abc123",
      {{"keep.json", 5, blob},
       {"M.mlmodelc/coremldata.bin", 3, RemoteFile::ContentID{K::lfsSHA256, std::string(64, '0')}}},
      std::nullopt);
  EXPECT_TRUE(fs::exists(folder / "keep.json"));
  EXPECT_FALSE(fs::exists(folder / "keep.json.partial"));
  EXPECT_FALSE(fs::exists(folder / "M.mlmodelc"));  // a failed file condemns its bundle
  EXPECT_EQ(ModelCache::readRevisionMarker(folder), "abc123");
  EXPECT_EQ(ModelHub::missingModels({"M.mlmodelc", "keep.json"}, folder),
            std::vector<std::string>{"M.mlmodelc"});

  // The same revision leaves the files alone. Another one clears them and rewrites the marker, so
  // files of two revisions do not mix.
  ModelCache::prepareRevisionDirectory(folder, "abc123");
  EXPECT_TRUE(fs::exists(folder / "keep.json"));
  ModelCache::prepareRevisionDirectory(folder, "other");
  EXPECT_FALSE(fs::exists(folder / "keep.json"));
  EXPECT_EQ(ModelCache::readRevisionMarker(folder), "other");

  // A regular file in the way of a folder is replaced; a linked folder is kept.
  std::ofstream(temp.path() / "blocker") << "x";
  ModelCache::ensureDirectory(temp.path() / "blocker" / "inner");
  EXPECT_TRUE(fs::is_directory(temp.path() / "blocker" / "inner"));
  fs::create_directory_symlink(folder, temp.path() / "link");
  // The new folder has to appear behind the link, in the real folder, which shows that the link
  // was followed and not replaced.
  ModelCache::ensureDirectory(temp.path() / "link" / "sub");
  EXPECT_TRUE(fs::is_directory(folder / "sub"));
}

TEST(ModelCacheTest, PartialFilesInsideABundleMakeItMissingButTheirSidecarsDoNot) {
  foundation::TemporaryDirectory temp;
  struct Case {
    const char* name;
    const char* extra;  // inside "E.mlmodelc/weights"
    bool missing;
  };
  const Case cases[] = {
      {"complete", nullptr, false},
      {"a transfer under way", "weight.bin.partial", true},
      {"only a resume validator left", "weight.bin.partial.etag", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a parent folder of its own, so leftovers of one row cannot affect the next.
    const fs::path bundle = temp.path() / c.name / "E.mlmodelc";
    fs::create_directories(bundle / "weights");
    std::ofstream(bundle / "coremldata.bin") << "x";
    // The finished weight file is present in every row; the extra file beside it is the sole
    // difference. A partial means the bundle may still be growing, while a lone validator holds no
    // model data.
    std::ofstream(bundle / "weights" / "weight.bin") << "w";
    if (c.extra) std::ofstream(bundle / "weights" / c.extra) << "p";
    EXPECT_EQ(ModelCache::isModelMissing("E.mlmodelc", bundle.parent_path()), c.missing);
  }
}

}  // namespace
}  // namespace drovan
