/*
 * Checks which remote files the pack downloader skips and when it goes to the network at all. The
 * fixture publishes a pack with extra files on a loopback hub and prepares a damaged copy in a
 * temporary cache. Request counts and captured log records then tell a download from a cache hit,
 * and a second ensurePack call must leave the request count unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PocketTtsSmallTestModels.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallDownloader.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace small_downloader_test {
namespace {

namespace fs = std::filesystem;
using Downloader = PocketTtsSmallDownloader;
using foundation::FileManager;

constexpr const char* kRepo = "DrovanInference/pocket-tts-coreml";

TEST(PocketTtsSmallDownloaderFilterTest, SkipsWhatNoPackLoads) {
  // The decision depends on the path inside the pack, so it holds with and without the version and
  // pack folders in front. A skipped directory is listed both by itself and with a file inside it,
  // because either form must be refused. Note that constants_bin is kept while constants is
  // skipped, so a plain prefix match on the folder name would be wrong.
  const struct {
    const char* path;
    bool skip;
  } cases[] = {
      {"v4/english_2m_2026-10/arch.json", false},
      {"v4/english_2m_2026-10/pocket_state.mlmodelc/weights/weight.bin", false},
      {"v4/english_2m_2026-10/mimi_decoder.mlmodelc", false},
      {"v4/english_2m_2026-10/constants_bin/alba.safetensors", false},
      {"v4/english_2m_2026-10/voices/bob.safetensors", false},
      {"v4/english_2m_2026-10/samples/alba.wav", true},
      {"v4/english_2m_2026-10/.DS_Store", true},
      {"v4/english_2m_2026-10/pocket_state.mlpackage/Manifest.json", true},
      {"v4/english_2m_2026-10/flowlm_step.mlmodelc/model.mil", true},
      {"v4/english_2m_2026-10/flowlm_step.mlmodelc", true},
      {"v4/english_2m_2026-10/constants/bos.bin", true},
      {"v4/english_2m_2026-10/constants", true},
      {"v4/english_2m_2026-10/manifest.json", true},
      {"manifest.json", true},
      {"arch.json", false},
      {"pocket_state.mlmodelc/model.mil", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Downloader::shouldSkipRemoteFile(c.path), c.skip) << c.path;
  // The voice file comes last in the list and follows the model's default voice, which for this
  // pack is "default".
  EXPECT_EQ(Downloader::requiredFiles(PocketTtsSmallModel::veltis31m).back(),
            "constants_bin/default.safetensors");
}

class PocketTtsSmallDownloaderTest : public ::testing::Test {
 protected:
  // Lies at the pack's repository path below the served folder, so the remote paths begin with
  // v4/.
  fs::path hubPack() const { return dir_.path() / "hub" / "v4" / "english_2m_2026-10"; }
  fs::path cache() const { return dir_.path() / "cache"; }
  // The downloader keeps the repository path below Models/pocket-tts, so the cached layout mirrors
  // the hub.
  fs::path cachedPack() const {
    return cache() / "Models" / "pocket-tts" / "v4" / "english_2m_2026-10";
  }
  // Counts exact matches over the whole life of the fixture, so results add up across several
  // ensurePack calls in one test.
  std::size_t logCount(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& record : capture_.records()) {
      n += record.category == Downloader::logCategory && record.message == message;
    }
    return n;
  }
  // Adds files the filter must reject to an otherwise complete pack. They have to be on disk
  // before the folder is served and fetched, or their absence from the cache would prove nothing.
  void publish() {
    smalltest::writePack(hubPack());
    FileManager::writeFile(hubPack() / "samples.wav", "RIFF");
    FileManager::writeFile(hubPack() / "manifest.json", "{}");
    FileManager::createDirectory(hubPack() / "constants", true);
    FileManager::writeFile(hubPack() / "constants" / "old.bin", "x");
    // This is a properly written decoder bundle, so its name is the only ground for skipping it.
    smalltest::writeMimiDecoder(hubPack() / "other_decoder.mlmodelc");
    hub_.serveFolder(kRepo, dir_.path() / "hub");
  }
  std::size_t fileRequests() const { return hub_.fileRequests(); }

  testsupport::LoopbackHub hub_;
  foundation::TemporaryDirectory dir_;
  oslog::LogCapture capture_;
};

TEST_F(PocketTtsSmallDownloaderTest, AMissingFileFetchesThePackFolderOnce) {
  publish();
  smalltest::writePack(cachedPack());
  // The rest of the cached pack stays complete: one absent required file must be enough to trigger
  // the download.
  FileManager::removeItem(cachedPack() / "constants_bin" / "alba.safetensors");
  int progress = 0;
  EXPECT_EQ(Downloader::ensurePack(PocketTtsSmallModel::english2m, cache(),
                                   [&](const DownloadProgress&) { ++progress; }),
            cachedPack());
  EXPECT_GT(progress, 0);
  EXPECT_EQ(logCount("Downloading PocketTTS english_2m_2026-10 pack (v4/english_2m_2026-10)..."),
            1u);
  EXPECT_TRUE(FileManager::fileExists(cachedPack() / "constants_bin" / "alba.safetensors"));
  for (const char* skipped :
       {"samples.wav", "manifest.json", "constants", "other_decoder.mlmodelc"}) {
    EXPECT_FALSE(FileManager::itemExists(cachedPack() / skipped)) << skipped;
  }

  // Listings are counted as well as files, so the second call has to decide from the local folder
  // alone.
  const auto before = fileRequests() + hub_.listingRequests();
  Downloader::ensurePack(PocketTtsSmallModel::english2m, cache());
  EXPECT_EQ(fileRequests() + hub_.listingRequests(), before);
  // A count of one after two calls also shows that the first call did not report a cache hit.
  EXPECT_EQ(logCount("PocketTTS english_2m_2026-10 pack found in cache"), 1u);
}

TEST_F(PocketTtsSmallDownloaderTest, ABundleWithPartialFilesIsFetchedAgain) {
  publish();
  smalltest::writePack(cachedPack());
  // What an interrupted transfer leaves: the program's first bytes beside the required files.
  const auto program = cachedPack() / "pocket_state.mlmodelc" / "metadata.json";
  // Kept so that the restored file can be compared byte for byte with the original after the
  // download.
  const auto whole = FileManager::readFile(program);
  FileManager::removeItem(program);
  // Only four bytes remain, under a different name, so a check that merely looks for the bundle
  // folder would take the pack as complete.
  FileManager::writeFile(program.string() + ".partial", whole.substr(0, 4));
  Downloader::ensurePack(PocketTtsSmallModel::english2m, cache());
  EXPECT_GT(fileRequests(), 0u);
  // The content must match in full; a file that merely exists again could still be the short
  // remainder.
  EXPECT_EQ(FileManager::readFile(program), whole);
  EXPECT_TRUE(
      ModelHub::missingModels({"pocket_state.mlmodelc", "mimi_decoder.mlmodelc"}, cachedPack())
          .empty());
  const auto before = fileRequests();
  Downloader::ensurePack(PocketTtsSmallModel::english2m, cache());
  EXPECT_EQ(fileRequests(), before);
}

}  // namespace
}  // namespace small_downloader_test
}  // namespace drovan
