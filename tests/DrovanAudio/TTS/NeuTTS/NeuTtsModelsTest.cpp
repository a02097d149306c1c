/*
 * Loads the set of NeuTTS models from a base folder and checks what is taken from disk, what is
 * asked of a local hub and what remains after a failure. One repository is written for the whole
 * suite; a test copies it into its own folder, usually with some files removed, and may serve a
 * full or reduced copy from the hub. The hub's request list and the captured log then show which
 * path the load took. The hub must exist before downloadAndLoad is called.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "NeuTtsTestModels.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/AssetDownloader.h"
#include "TTS/NeuTTS/NeuTtsModels.h"
#include "coreml/MLModelError.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace neutts_models_test {

namespace fs = std::filesystem;
namespace Names = ModelNames::NeuTts;
using coreml::MLComputeUnits;
using foundation::FileManager;

constexpr const char* kRepo = "DrovanInference/neutts-2e-coreml";
// Path prefix of a file download on the hub; fetched() strips it to get back names relative to the
// repository.
const std::string kResolve = std::string("/") + kRepo + "/resolve/main/";

// One complete repository, written once; each test copies it into its own base folder.
class NeuTtsModelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must be set before writeRepository runs, since source() dereferences the pointer.
    source_ = new foundation::TemporaryDirectory("neutts-source-");
    neuttstest::writeRepository(source());
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  static fs::path source() { return source_->path(); }

  // The base folder with a copy of the repository, less `missing`.
  fs::path cached(const std::vector<std::string>& missing = {}) {
    // Creates the repository folder itself. Call it once per test: without an overwrite option, a
    // second copy onto the existing files throws.
    fs::copy(source(), repoDir(), fs::copy_options::recursive);
    // remove_all handles both single files and model bundles, which are folders, and a name that
    // does not exist is no error.
    for (const auto& name : missing) fs::remove_all(repoDir() / name);
    return dir.path();
  }
  fs::path repoDir() const { return dir.path() / "neutts-2e"; }

  // Repeated downloads stay in the list, so a test can count them; requests for other paths, such
  // as listings, are left out.
  static std::vector<std::string> fetched(const testsupport::LoopbackHub& hub) {
    std::vector<std::string> names;
    for (const auto& request : hub.server.requests()) {
      if (request.path.rfind(kResolve, 0) == 0)
        names.push_back(request.path.substr(kResolve.size()));
    }
    return names;
  }

  static std::vector<std::string> lines(const oslog::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.category == "NeuTtsModels") out.push_back(r.message);
    }
    return out;
  }

  // GoogleTest builds a new fixture object per test, so every test starts with an empty base
  // folder.
  foundation::TemporaryDirectory dir{"neutts-models-"};

 private:
  // A pointer, so that the folder is made just before the suite's first test and destroyed after
  // its last, not at program start and exit.
  static foundation::TemporaryDirectory* source_;
};
foundation::TemporaryDirectory* NeuTtsModelsTest::source_ = nullptr;

TEST_F(NeuTtsModelsTest, LoadsFromTheCacheWithoutARequest) {
  testsupport::LoopbackHub hub;
  oslog::LogCapture capture;
  // The hub serves no folder here, so the load can succeed only from the cached files.
  const auto models = NeuTtsModels::downloadAndLoad(cached());
  EXPECT_TRUE(hub.server.requests().empty());
  EXPECT_EQ(models.repoDir, repoDir());
  // Stops the test on a null model, because the lines below dereference all but the folder path.
  ASSERT_TRUE(models.prefill && models.decode && models.codec && models.tokenizer);
  EXPECT_EQ(models.prefill->configuration()->computeUnits, MLComputeUnits::all);
  EXPECT_EQ(models.decode->configuration()->computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.codec->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.tokenizer->tokenId("<|speech_0|>"), neuttstest::kSpeechZero);
  // Comparing the whole list also proves that no download or fetch line was logged.
  EXPECT_EQ(lines(capture),
            (std::vector<std::string>{"NeuTTS-2E assets found in cache at " + repoDir().string()}));

  // A model folder that exists passes the presence test and fails only at loading.
  FileManager::writeFile(repoDir() / Names::codecFile / "model.mil", "not a program");
  // Uses dir.path() because the copy is already in place. The damaged codec is not fetched again:
  // the error reaches the caller and the hub still sees no request.
  EXPECT_THROW(NeuTtsModels::downloadAndLoad(dir.path()), coreml::MLModelError);
  EXPECT_TRUE(hub.server.requests().empty());
}

TEST_F(NeuTtsModelsTest, ABundleCutByADroppedConnectionIsResumedByTheNextLoad) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  // Everything else is cached: only the bundle whose transfer breaks is asked of the hub.
  cached({Names::decodeFile});
  // Relative to the repository, so the same name serves for the hub's file and for its place in
  // the cache.
  const std::string file = Names::decodeFile + "/model.mil";
  EXPECT_EQ(hub.breakThenResume(kRepo, source(), file, repoDir() / file,
                                [&] { NeuTtsModels::downloadAndLoad(dir.path()); }),
            "");
}

TEST_F(NeuTtsModelsTest, DownloadsTheRepositoryThenTheMissingSpeakerFile) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  oslog::LogCapture capture;
  const auto models = NeuTtsModels::downloadAndLoad(cached({"samples/paul.json"}));
  // One absent speaker file is enough to start the repository step, which asks the hub for a
  // listing.
  EXPECT_GT(hub.listingRequests(), 0u);
  const auto names = fetched(hub);
  // Exactly one: the repository step and the speaker step must not both download the file.
  EXPECT_EQ(std::count(names.begin(), names.end(), "samples/paul.json"), 1);
  EXPECT_EQ(FileManager::readFile(repoDir() / "samples/paul.json"),
            FileManager::readFile(source() / "samples/paul.json"));
  const auto logged = lines(capture);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(), "Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
  // Searched for rather than expected at a fixed position, as other lines may be logged before it.
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "Fetching neutts samples/paul.json from " +
                          hub.server.url(kResolve + "samples/paul.json")),
            logged.end());
}

TEST_F(NeuTtsModelsTest, ASpeakerFileAnswered404StopsTheLoadAndKeepsEarlierOnes) {
  testsupport::LoopbackHub hub;
  foundation::TemporaryDirectory partial("neutts-partial-");
  fs::copy(source(), partial.path(), fs::copy_options::recursive);
  fs::remove(partial.path() / "samples/sophie.json");
  hub.serveFolder(kRepo, partial.path());
  // Three files are absent and only the middle one is refused. paul is fetched and kept, sophie
  // throws, and steven is never reached, which shows that the files are fetched in that order.
  const auto base = cached({"samples/paul.json", "samples/sophie.json", "samples/steven.json"});
  try {
    NeuTtsModels::downloadAndLoad(base);
    ADD_FAILURE() << "no error";
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_EQ(e.description(),
              "Unexpected response (status 404) while downloading neutts samples/sophie.json");
  }
  EXPECT_TRUE(FileManager::itemExists(repoDir() / "samples/paul.json"));
  EXPECT_FALSE(FileManager::itemExists(repoDir() / "samples/steven.json"));
}

TEST_F(NeuTtsModelsTest, AFreshBaseFolderGetsTheRepositoryInItsSubfolder) {
  testsupport::LoopbackHub hub;
  foundation::TemporaryDirectory withoutTokenizer("neutts-notok-");
  fs::copy(source(), withoutTokenizer.path(), fs::copy_options::recursive);
  fs::remove(withoutTokenizer.path() / Names::tokenizerFile);
  hub.serveFolder(kRepo, withoutTokenizer.path());
  // Nothing is created in the caller's folder before the download.
  const auto base = dir.path() / "base";
  // The base folder does not exist yet. The load fails for want of the tokenizer, but the models
  // and speaker files already fetched stay on disk.
  EXPECT_THROW(NeuTtsModels::downloadAndLoad(base), platform::Error);
  EXPECT_TRUE(FileManager::itemExists(base / "neutts-2e" / Names::prefillFile));
  EXPECT_TRUE(FileManager::itemExists(base / "neutts-2e/samples/steven.json"));
  EXPECT_FALSE(FileManager::itemExists(base / "neutts-2e" / Names::tokenizerFile));

  // With the full repository served under the same name, a second load into the partly filled
  // folder completes it.
  hub.serveFolder(kRepo, source());
  const auto models = NeuTtsModels::downloadAndLoad(base);
  EXPECT_EQ(models.repoDir, base / "neutts-2e");
}

}  // namespace neutts_models_test
}  // namespace drovan
