/*
 * Exercises the path from the model hub to loaded models: the downloader fills a variant's folder,
 * the store then loads the encoder from it and opens synthesizer buckets as frame counts ask for
 * them. A loopback hub records its requests, so the tests can tell a cached run from a download.
 * One source tree of tiny models is built for the whole suite, and each test works in its own
 * temporary folder. Calls on the store follow an order: loadIfNeeded() has to find the folder
 * before encoder() or synthesizer() can succeed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../G2P/G2PTestEnvironment.h"
#include "BrennicTestModels.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/Brennic/BrennicError.h"
#include "TTS/Brennic/BrennicModelStore.h"
#include "TTS/Brennic/BrennicResourceDownloader.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace brennic_store_test {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Kind = BrennicError::Kind;

constexpr const char* kRepo = "DrovanInference/brennic-v2-coreml";
// The path prefix of file downloads on the hub; fetched() uses it to pick out and shorten those
// requests.
const std::string kResolve = std::string("/") + kRepo + "/resolve/main/";

// Runs the action and hands back the BrennicError it throws, so that a test can check several
// fields of one error. Another exception type passes through and fails the test by itself. When
// nothing is thrown, the recorded failure fails the test even if the caller happens to expect the
// notInitialized value returned here.
BrennicError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const BrennicError& error) {
    return error;
  }
  ADD_FAILURE() << "no BrennicError";
  return BrennicError::notInitialized();
}

// The hub repository: both variants' nine folders under "micro" and "nano".
class BrennicModelStoreTest : public ::testing::Test {
 protected:
  // Built once per suite because both variants take eighteen model folders. Tests share this tree,
  // so they must copy from it or serve it and never change it.
  static void SetUpTestSuite() {
    source_ = new foundation::TemporaryDirectory("brennic-source-");
    brennic_test::writeVariantFolder(source() / "micro", 192);
    brennic_test::writeVariantFolder(source() / "nano", 128);
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  static fs::path source() { return source_->path(); }
  // Offline mode is a static setting that outlives the test. Resetting it here, and not at the end
  // of a test body, also covers a test that stops early.
  void TearDown() override { ModelHub::setOfflineMode(false); }

  fs::path variantFolder(const char* variant) const {
    return dir.path() / "brennic-v2-coreml" / variant;
  }
  // The base folder with the nano variant already cached.
  fs::path cachedNano() {
    // The copy creates at most the last folder level by itself, so the parents must exist first.
    // With the target present, the contents of the source go straight into it.
    fs::create_directories(variantFolder("nano"));
    fs::copy(source() / "nano", variantFolder("nano"), fs::copy_options::recursive);
    return dir.path();
  }

  // Gives the downloaded paths relative to the repository root, in request order. Requests outside
  // the prefix are left out, so a test on these names says nothing about other traffic.
  static std::vector<std::string> fetched(const testsupport::LoopbackHub& hub) {
    std::vector<std::string> names;
    for (const auto& request : hub.server.requests())
      if (request.path.rfind(kResolve, 0) == 0)
        names.push_back(request.path.substr(kResolve.size()));
    return names;
  }

  foundation::TemporaryDirectory dir{"brennic-store-"};

 private:
  static foundation::TemporaryDirectory* source_;
};

foundation::TemporaryDirectory* BrennicModelStoreTest::source_ = nullptr;

TEST_F(BrennicModelStoreTest, DownloadsOnlyTheVariantsFolderWhenAnyNameIsMissing) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  const auto folder = BrennicResourceDownloader::ensureModels(BrennicVariant::nano, dir.path());
  EXPECT_EQ(folder, variantFolder("nano"));
  for (const auto& name : ModelNames::Brennic::requiredModels())
    EXPECT_TRUE(foundation::FileManager::itemExists(folder / name)) << name;
  EXPECT_FALSE(fs::exists(variantFolder("micro")));
  EXPECT_FALSE(fetched(hub).empty());
  // A single path from the other variant would show that the download is not limited to the
  // requested folder.
  for (const auto& path : fetched(hub)) EXPECT_EQ(path.rfind("nano/", 0), 0u) << path;

  // Complete: nothing is asked of the hub.
  auto before = hub.server.requests().size();
  BrennicResourceDownloader::ensureModels(BrennicVariant::nano, dir.path());
  EXPECT_EQ(hub.server.requests().size(), before);

  // Eight of nine: the download runs again and brings the missing bundle back.
  fs::remove_all(folder / "synthesizer_f896.mlmodelc");
  // Counted again just before the call, so the comparison sees the requests of this call alone.
  before = hub.server.requests().size();
  BrennicResourceDownloader::ensureModels(BrennicVariant::nano, dir.path());
  EXPECT_GT(hub.server.requests().size(), before);
  EXPECT_TRUE(fs::exists(folder / "synthesizer_f896.mlmodelc"));
}

TEST_F(BrennicModelStoreTest, ABundleCutByADroppedConnectionIsResumedByTheNextCall) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  // Everything else is cached: only the bundle whose transfer breaks is asked of the hub.
  cachedNano();
  fs::remove_all(variantFolder("nano") / "encoder.mlmodelc");
  EXPECT_EQ(hub.breakThenResume(
                kRepo, source(), "nano/encoder.mlmodelc/model.mil",
                variantFolder("nano") / "encoder.mlmodelc/model.mil",
                [&] { BrennicResourceDownloader::ensureModels(BrennicVariant::nano, dir.path()); }),
            "");
}

TEST_F(BrennicModelStoreTest, WithoutAFolderTheSynthesisCacheIsUsed) {
  foundation::TemporaryDirectory home("brennic-home-");
  // The default cache lies under HOME, so the variable points at a temporary folder to keep the
  // test away from the user's real cache.
  ScopedEnvironment homeVariable("HOME", home.path().string());
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  const auto folder = BrennicResourceDownloader::ensureModels(BrennicVariant::micro, std::nullopt);
  EXPECT_EQ(folder, home.path() / ".cache/drovanaudio/Models/brennic-v2-coreml/micro");
  EXPECT_TRUE(fs::exists(folder / "synthesizer_f2048.mlmodelc"));
}

TEST_F(BrennicModelStoreTest, DownloadFailuresBecomeDownloadFailed) {
  {
    // The block ends this empty hub before the second one below is created, so the two never exist
    // together.
    testsupport::LoopbackHub hub;  // serves nothing
    auto failure = errorOf(
        [&] { BrennicResourceDownloader::ensureModels(BrennicVariant::micro, dir.path()); });
    EXPECT_EQ(failure.errorCase(), Kind::downloadFailed);
    EXPECT_EQ(failure.description().rfind("Brennic model download failed: ", 0), 0u);
  }
  cachedNano();
  fs::remove_all(variantFolder("nano") / "encoder.mlmodelc");
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  // The hub could serve the missing encoder, so the failure below comes from offline mode and not
  // from an absent file. The request count confirms that the hub was not even asked.
  ModelHub::setOfflineMode(true);
  BrennicModelStore store(BrennicVariant::nano, dir.path(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(errorOf([&] { store.loadIfNeeded(); }).errorCase(), Kind::downloadFailed);
  EXPECT_TRUE(hub.server.requests().empty());
}

TEST_F(BrennicModelStoreTest, BucketsFollowTheFrameCount) {
  // Each count takes the smallest bucket that holds it: 256 still fits 256, 257 moves up to 384,
  // and 1025 goes straight to 2048. Zero frames also get the smallest bucket.
  const struct {
    long long frames;
    int bucket;
  } cases[] = {{0, 256},   {1, 256},   {256, 256}, {257, 384},   {384, 384},   {385, 512},
               {600, 640}, {700, 768}, {800, 896}, {1000, 1024}, {1025, 2048}, {2048, 2048}};
  for (const auto& c : cases)
    EXPECT_EQ(BrennicModelStore::bucketFor(c.frames), c.bucket) << c.frames;
  // The second value does not fit in 32 bits, so it also checks that the error carries the count
  // without narrowing it.
  for (long long frames : {2049LL, 1LL << 40}) {
    auto overflow = errorOf([&] { BrennicModelStore::bucketFor(frames); });
    EXPECT_EQ(overflow.errorCase(), Kind::durationOverflow);
    EXPECT_EQ(overflow.frames(), frames);
    EXPECT_EQ(overflow.maxFrames(), 2048);
  }
}

TEST_F(BrennicModelStoreTest, LoadsTheEncoderThenBucketsOnDemand) {
  testsupport::LoopbackHub hub;
  BrennicModelStore store(BrennicVariant::nano, cachedNano(), MLComputeUnits::cpuAndGPU);
  // Before loading, the store has no folder to open models from, so both accessors refuse.
  EXPECT_EQ(errorOf([&] { store.encoder(); }).errorCase(), Kind::notInitialized);
  EXPECT_EQ(errorOf([&] { store.synthesizer(10); }).errorCase(), Kind::notInitialized);
  store.loadIfNeeded();
  EXPECT_TRUE(hub.server.requests().empty());
  const auto encoder = store.encoder();
  EXPECT_EQ(encoder->configuration()->computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(encoder->url(), variantFolder("nano") / "encoder.mlmodelc");
  EXPECT_TRUE(store.loadedBuckets().empty());

  const auto [model, bucket] = store.synthesizer(300);
  EXPECT_EQ(bucket, 384);
  EXPECT_EQ(model->url(), variantFolder("nano") / "synthesizer_f384.mlmodelc");
  EXPECT_EQ(model->configuration()->computeUnits, MLComputeUnits::cpuAndGPU);
  // 300 and 384 frames share the 384 bucket, and the same pointer shows that the model was kept
  // and not loaded twice.
  EXPECT_EQ(store.synthesizer(384).model, model);
  store.synthesizer(1);
  // The 384 bucket was opened first, yet the list comes back in ascending order.
  EXPECT_EQ(store.loadedBuckets(), (std::vector<int>{256, 384}));
  EXPECT_EQ(errorOf([&] { store.synthesizer(2049); }).errorCase(), Kind::durationOverflow);

  // A second load keeps the encoder; after unload() buckets come back without a new load.
  store.loadIfNeeded();
  EXPECT_EQ(store.encoder(), encoder);
  store.unload();
  EXPECT_TRUE(store.loadedBuckets().empty());
  EXPECT_EQ(errorOf([&] { store.encoder(); }).errorCase(), Kind::notInitialized);
  // Unloading drops the models but keeps the folder, so a bucket can be opened while the encoder
  // still needs loadIfNeeded().
  EXPECT_EQ(store.synthesizer(300).bucket, 384);
  EXPECT_NE(store.synthesizer(300).model, model);
  store.loadIfNeeded();
  EXPECT_NE(store.encoder(), encoder);
}

TEST_F(BrennicModelStoreTest, MissingAndBrokenBundles) {
  testsupport::LoopbackHub hub;
  BrennicModelStore store(BrennicVariant::nano, cachedNano(), MLComputeUnits::cpuOnly);
  store.loadIfNeeded();
  // The 640 bundle deleted after loading: 600 frames fail by its name, others still work.
  fs::remove_all(variantFolder("nano") / "synthesizer_f640.mlmodelc");
  // Loading the store does not open the buckets, so a deleted bundle is noticed when a frame count
  // first needs it: 600 frames map to 640.
  auto missing = errorOf([&] { store.synthesizer(600); });
  EXPECT_EQ(missing.errorCase(), Kind::modelFileNotFound);
  EXPECT_EQ(missing.description(), "Brennic model file not found: synthesizer_f640.mlmodelc");
  EXPECT_EQ(store.synthesizer(500).bucket, 512);
  EXPECT_EQ(store.synthesizer(700).bucket, 768);

  // A folder with its descriptor but no program passes the cache's test and fails to load.
  fs::remove_all(variantFolder("nano") / "encoder.mlmodelc");
  for (const char* name : {"encoder.mlmodelc", "synthesizer_f640.mlmodelc"}) {
    fs::create_directories(variantFolder("nano") / name);
    foundation::FileManager::writeFile(variantFolder("nano") / name / "coremldata.bin", "");
  }
  // A new store is needed because the first one already holds its encoder and would not read the
  // broken folder.
  BrennicModelStore broken(BrennicVariant::nano, dir.path(), MLComputeUnits::cpuOnly);
  auto corrupted = errorOf([&] { broken.loadIfNeeded(); });
  EXPECT_EQ(corrupted.errorCase(), Kind::corruptedModel);
  EXPECT_EQ(corrupted.message(), "encoder.mlmodelc");
  EXPECT_FALSE(corrupted.underlying().empty());
  EXPECT_EQ(corrupted.description().rfind("Brennic model encoder.mlmodelc failed to load: ", 0),
            0u);
  // The folder stays known: buckets load although the encoder did not.
  EXPECT_EQ(broken.synthesizer(100).bucket, 256);
  // The same 600 frames gave modelFileNotFound while the 640 folder was absent; now that it exists
  // without a program, the kind is corruptedModel.
  EXPECT_EQ(errorOf([&] { broken.synthesizer(600); }).errorCase(), Kind::corruptedModel);
  EXPECT_TRUE(hub.server.requests().empty());
}

}  // namespace brennic_store_test
}  // namespace drovan
