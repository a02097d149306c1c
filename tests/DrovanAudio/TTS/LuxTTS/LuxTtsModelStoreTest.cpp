/*
 * Tests the downloader that fills the model cache and the store that loads bundles from it. The
 * suite writes one tiny repository; a loopback hub serves it, and each test that needs a cache
 * takes its own copy through cached(), so it may delete or move files. The store must be loaded
 * with loadIfNeeded() before its getters work, while vocoders are loaded on request and kept per
 * frame count. Log messages serve as the record of what was loaded or fetched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsModelStore.h"
#include "TTS/LuxTTS/LuxTtsResourceDownloader.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "mlmodel/MilWriter.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace luxtts_store_test {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Kind = LuxTtsError::Kind;

constexpr const char* kRepo = "DrovanInference/luxtts-coreml";

// An action that does not throw is marked as a failure first, so the notInitialized returned
// afterwards cannot pass for a real one. Exceptions of other types are not caught and fail the
// test.
LuxTtsError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const LuxTtsError& error) {
    return error;
  }
  ADD_FAILURE() << "no LuxTtsError";
  return LuxTtsError::notInitialized();
}

// A one-operation bundle: y = x × gain.
void writeTinyModel(const fs::path& folder, float gain) {
  mlmodel::MilWriter w;
  auto x = w.input("x", mlmodel::DataType::float32, {1});
  auto y = w.op("mul", {{"x", x}, {"y", mlmodel::MilWriter::f(gain)}},
                mlmodel::Out{mlmodel::DataType::float32, std::nullopt});
  w.output("y", y);
  w.write(folder);
}

// Both builds, the two vocoders, the symbol table and the configuration.
void writeRepository(const fs::path& folder) {
  // Rises with each bundle, 1 and 2 for gpu, 3 and 4 for ane, 5 and 6 for the vocoders, so no two
  // programs are alike.
  float gain = 1.0f;
  for (const auto& variant : {ModelNames::LuxTts::gpuVariant, ModelNames::LuxTts::aneVariant}) {
    writeTinyModel(folder / ModelNames::LuxTts::textEncoderFile(variant), gain++);
    writeTinyModel(folder / ModelNames::LuxTts::fmDecoderFile(variant), gain++);
  }
  writeTinyModel(folder / ModelNames::LuxTts::vocoder282File, gain++);
  writeTinyModel(folder / ModelNames::LuxTts::vocoder555File, gain++);
  // Two symbols, which is the vocabulary size the store's tokenizer must report. The temporary
  // stream closes at the end of the statement.
  std::ofstream(folder / ModelNames::LuxTts::tokensFile) << "_\t0\na\t1\n";
  std::ofstream(folder / ModelNames::LuxTts::configFile) << "{}";
}

std::vector<std::string> messages(const oslog::LogCapture& capture, const std::string& category) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.category == category) out.push_back(r.message);
  }
  return out;
}

// The source folder is shared by the suite and must stay unchanged; dir is a member of the fixture
// and therefore new for each test.
class LuxTtsModelStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new foundation::TemporaryDirectory("luxtts-source-");
    writeRepository(source_->path());
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  static fs::path source() { return source_->path(); }
  // Call it once per test: fs::copy without an overwrite option fails on files that already exist.
  // It returns the folder above "luxtts", which is what the store and the downloader expect.
  fs::path cached() {
    fs::copy(source(), dir.path() / "luxtts", fs::copy_options::recursive);
    return dir.path();
  }

  foundation::TemporaryDirectory dir{"luxtts-store-"};

 private:
  static foundation::TemporaryDirectory* source_;
};

foundation::TemporaryDirectory* LuxTtsModelStoreTest::source_ = nullptr;

TEST_F(LuxTtsModelStoreTest, CompleteCacheSendsNothingAndAMissingBundleDownloads) {
  // Held by pointer so that it can be replaced by an empty hub further down.
  auto hub = std::make_unique<testsupport::LoopbackHub>();
  hub->serveFolder(kRepo, source());
  cached();
  oslog::LogCapture capture;
  const auto folder = LuxTtsResourceDownloader::ensureModels(dir.path(), "gpu");
  EXPECT_EQ(folder, dir.path() / "luxtts");
  // A complete cache must be recognized from the disk alone, without asking the hub.
  EXPECT_TRUE(hub->server.requests().empty());
  EXPECT_EQ(messages(capture, "LuxTtsResourceDownloader"),
            (std::vector<std::string>{"LuxTTS assets found in cache at " + folder.string()}));

  // The other build's decoder is missing: the repository is fetched and brings it back.
  fs::remove_all(folder / "ane/FmDecoder.mlmodelc");
  EXPECT_EQ(LuxTtsResourceDownloader::ensureModels(dir.path(), "ane"), folder);
  EXPECT_FALSE(hub->server.requests().empty());
  EXPECT_TRUE(fs::exists(folder / "ane/FmDecoder.mlmodelc"));
  // The capture still holds the earlier cache line, so the newest message is the one to compare.
  EXPECT_EQ(messages(capture, "LuxTtsResourceDownloader").back(),
            "Downloading LuxTTS CoreML assets (ane/) from HuggingFace\u2026");

  // Nothing cached and nothing served: the hub's failure becomes downloadFailed.
  hub = std::make_unique<testsupport::LoopbackHub>();
  foundation::TemporaryDirectory empty("luxtts-empty-");
  const auto failed = errorOf([&] { LuxTtsResourceDownloader::ensureModels(empty.path(), "gpu"); });
  EXPECT_EQ(failed.errorCase(), Kind::downloadFailed);
  EXPECT_EQ(failed.description().rfind("LuxTTS model download failed: ", 0), 0u);
}

TEST_F(LuxTtsModelStoreTest, ABundleCutByADroppedConnectionIsResumedByTheNextCall) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  // Everything else is cached: only the bundle whose transfer breaks is asked of the hub.
  cached();
  // Removing this one bundle makes the cache incomplete and leaves a single bundle to transfer.
  fs::remove_all(dir.path() / "luxtts" / ModelNames::LuxTts::vocoder555File);
  const std::string file = ModelNames::LuxTts::vocoder555File + "/model.mil";
  // The helper's result is compared with an empty string, so whatever text it returns otherwise
  // appears in the failure output.
  EXPECT_EQ(hub.breakThenResume(kRepo, source(), file, dir.path() / "luxtts" / file,
                                [&] { LuxTtsResourceDownloader::ensureModels(dir.path(), "gpu"); }),
            "");
}

TEST_F(LuxTtsModelStoreTest, ComputeUnitsFollowTheBuildUnlessOverridden) {
  const auto base = cached();
  const struct {
    const char* variant;
    std::optional<MLComputeUnits> override;
    MLComputeUnits main;
    MLComputeUnits vocoder;
  } cases[] = {
      {"ane", std::nullopt, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU},
      {"gpu", std::nullopt, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU},
      {"ane", MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
  };
  for (const auto& c : cases) {
    LuxTtsModelStore store(base, c.variant, c.override);
    // Must come before the getters, which throw on a store that has not been loaded.
    store.loadIfNeeded();
    EXPECT_EQ(store.textEncoder()->configuration()->computeUnits, c.main) << c.variant;
    EXPECT_EQ(store.fmDecoder()->configuration()->computeUnits, c.main) << c.variant;
    EXPECT_EQ(store.vocoder(555)->configuration()->computeUnits, c.vocoder) << c.variant;
    EXPECT_EQ(store.tokenizer().vocabSize(), 2u);
  }
}

TEST_F(LuxTtsModelStoreTest, VocodersLoadPerBucketAndSurviveUnload) {
  const auto base = cached();
  LuxTtsModelStore store(base, "gpu", std::nullopt);
  // Before the first load even the vocoder is refused, although it is not among the models that
  // loadIfNeeded() reads.
  for (const auto& getter : std::vector<std::function<void()>>{
           [&] { store.textEncoder(); }, [&] { store.fmDecoder(); }, [&] { store.tokenizer(); },
           [&] { store.vocoder(282); }}) {
    EXPECT_EQ(errorOf(getter).errorCase(), Kind::notInitialized);
  }
  // Starts after the refused calls, so the list holds messages from the load and from the vocoder
  // requests.
  oslog::LogCapture capture;
  store.loadIfNeeded();
  const auto small = store.vocoder(282);
  const auto large = store.vocoder(555);
  const auto other = store.vocoder(300);
  EXPECT_NE(small, large);
  EXPECT_NE(other, large);  // cached under 300: a second load of the 555-frame bundle
  // Asked again before the messages are collected, so a repeated load would also raise the count
  // below.
  EXPECT_EQ(store.vocoder(300), other);
  const auto loaded = messages(capture, "LuxTtsModelStore");
  // The three vocoder requests account for the last three entries: 282, 555, and 555 again for the
  // request of 300.
  ASSERT_EQ(loaded.size(), 7u);
  EXPECT_EQ(loaded[1], "Loaded gpu/TextEncoder.mlmodelc");
  EXPECT_EQ(loaded[2], "Loaded gpu/FmDecoder.mlmodelc");
  EXPECT_EQ(loaded[4], "Loaded vocoder/Vocoder282.mlmodelc");
  EXPECT_EQ(loaded[6], "Loaded vocoder/Vocoder555.mlmodelc");

  // Loaded: a second call touches no file.
  fs::rename(base / "luxtts", base / "moved");
  store.loadIfNeeded();
  fs::rename(base / "moved", base / "luxtts");

  // Drops the text encoder, while the vocoder cached under 282 is still handed out without a new
  // load. The getter that refused before the first load therefore answers now.
  store.unload();
  EXPECT_EQ(errorOf([&] { store.textEncoder(); }).errorCase(), Kind::notInitialized);
  EXPECT_NE(store.vocoder(282), nullptr);
}

TEST_F(LuxTtsModelStoreTest, MissingAndBrokenBundlesNameTheirRelativePath) {
  const auto base = cached();
  fs::remove_all(base / "luxtts/gpu/FmDecoder.mlmodelc");
  // Complete by the cache's test (its descriptor is there) but without a program.
  fs::create_directories(base / "luxtts/gpu/FmDecoder.mlmodelc");
  foundation::FileManager::writeFile(base / "luxtts/gpu/FmDecoder.mlmodelc/coremldata.bin", "");
  {
    LuxTtsModelStore store(base, "gpu", std::nullopt);
    // The text encoder is loaded before the decoder fails, and it stays in the store after the
    // exception.
    const auto broken = errorOf([&] { store.loadIfNeeded(); });
    EXPECT_EQ(broken.errorCase(), Kind::corruptedModel);
    EXPECT_EQ(broken.value(), "gpu/FmDecoder.mlmodelc");
    // Only the text encoder gates a load: the decoder stays missing until unload().
    store.loadIfNeeded();
    EXPECT_EQ(errorOf([&] { store.fmDecoder(); }).errorCase(), Kind::notInitialized);
  }
  // The "ane" bundles are intact, so this store loads although the gpu decoder in the same cache
  // is broken.
  LuxTtsModelStore store(base, "ane", std::nullopt);
  store.loadIfNeeded();
  // Deleted after the load on purpose of order: vocoders are read when first requested, so the
  // loss shows up in vocoder(555) and not in loadIfNeeded().
  fs::remove_all(base / "luxtts/vocoder/Vocoder555.mlmodelc");
  const auto missing = errorOf([&] { store.vocoder(555); });
  EXPECT_EQ(missing.errorCase(), Kind::modelFileNotFound);
  EXPECT_EQ(missing.description(), "LuxTTS model file not found: vocoder/Vocoder555.mlmodelc");
}

}  // namespace luxtts_store_test
}  // namespace drovan
