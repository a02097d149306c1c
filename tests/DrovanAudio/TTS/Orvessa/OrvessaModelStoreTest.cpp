/*
 * Checks how OrvessaModelStore finds, downloads, loads and drops the two models and the vocabulary
 * of one version and variant. A source tree written once for the suite plays the repository: tests
 * serve it through a local hub or copy parts of it into the cache. loadIfNeeded does the work,
 * while models and vocabulary refuse until it has succeeded. The hub's request list shows whether
 * the network was used, and the error's case and text show which file was at fault.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>

#include "../G2P/G2PTestEnvironment.h"
#include "OrvessaTestModels.h"
#include "Shared/Catalogue/ModelNames.h"
#include "TTS/Orvessa/OrvessaError.h"
#include "TTS/Orvessa/OrvessaModelStore.h"
#include "TTS/Shared/KokoroAneError.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace orvessa_model_store_test {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Kind = OrvessaError::Kind;

// The last part of this name is also the folder that the store creates inside the models folder,
// as folder() relies on.
constexpr const char* kRepo = "DrovanInference/orvessa-8m-coreml";

// Hands the caught error back for inspection. A call that throws nothing is recorded as a failure,
// and the value then returned only lets the test carry on.
OrvessaError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const OrvessaError& error) {
    return error;
  }
  ADD_FAILURE() << "no OrvessaError";
  return OrvessaError::notInitialized();
}

class OrvessaModelStoreTest : public ::testing::Test {
 protected:
  // The hub repository: the version 1.0 folders and version 1.2 int8.
  static void SetUpTestSuite() {
    // Held by a static pointer so that the models are written once for the suite and the directory
    // goes when the suite ends. Tests share this tree, so they should change their own copy under
    // dir and leave this one as it is.
    source_ = new foundation::TemporaryDirectory("orvessa-source-");
    orvessa_test::writeModelFolder(source_->path() / "int8", {.voice = false});
    orvessa_test::writeModelFolder(source_->path() / "v1.2" / "int8");
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }

  // The store keeps the repository's layout below the repository's folder, so one relative path
  // such as "v1.2/int8" names both the source and the local copy.
  fs::path folder(const char* local) const { return dir.path() / "orvessa-8m-coreml" / local; }
  void cache(const char* remote) {
    // The target has to be made first because a recursive copy creates only the last level of its
    // destination, and "v1.2/int8" is two levels deep.
    fs::create_directories(folder(remote));
    fs::copy(source_->path() / remote, folder(remote), fs::copy_options::recursive);
  }

  foundation::TemporaryDirectory dir{"orvessa-store-"};
  static foundation::TemporaryDirectory* source_;
};

foundation::TemporaryDirectory* OrvessaModelStoreTest::source_ = nullptr;

TEST_F(OrvessaModelStoreTest, GpuComputeUnitsAreRefusedBeforeAnyWork) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source_->path());
  const struct {
    MLComputeUnits units;
    const char* name;
  } refused[] = {{MLComputeUnits::cpuAndGPU, "cpuAndGPU"},
                 {MLComputeUnits::all, "all"},
                 {static_cast<MLComputeUnits>(7), "unknown"}};
  for (const auto& c : refused) {
    OrvessaModelStore store(OrvessaVersion::v12, OrvessaVariant::int8, dir.path(), c.units);
    // The constructor accepts any units; the refusal comes from loadIfNeeded, before it sends a
    // request or creates a folder.
    const auto error = errorOf([&] { store.loadIfNeeded(); });
    EXPECT_EQ(error.errorCase(), Kind::unsupportedComputeUnits);
    EXPECT_EQ(error.message(), c.name);
  }
  EXPECT_TRUE(hub.server.requests().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "orvessa-8m-coreml"));

  // The accepted units come after the checks for an untouched hub and folder, because the first of
  // these loads downloads into that same folder. The second finds it filled.
  for (auto units : {MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndNeuralEngine}) {
    OrvessaModelStore store(OrvessaVersion::v12, OrvessaVariant::int8, dir.path(), units);
    store.loadIfNeeded();
    EXPECT_EQ(store.models().first->configuration()->computeUnits, units);
  }
}

TEST_F(OrvessaModelStoreTest, DownloadsOnlyTheVersionsFolderThenLoadsFromTheCache) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source_->path());
  oslog::LogCapture capture;
  // Collects the store's own messages at every level, so the comparison at the end also catches an
  // extra or a missing line.
  const auto lines = [&capture] {
    std::vector<std::string> out;
    for (const auto& record : capture.records())
      if (record.category == OrvessaModelStore::logCategory) out.push_back(record.message);
    return out;
  };
  OrvessaModelStore store(OrvessaVersion::v12, OrvessaVariant::int8, dir.path(),
                          MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(errorOf([&] { store.models(); }).errorCase(), Kind::notInitialized);
  EXPECT_EQ(errorOf([&] { store.vocabulary(); }).errorCase(), Kind::notInitialized);
  store.loadIfNeeded();
  const auto [text, acoustic] = store.models();
  EXPECT_EQ(text->url(), folder("v1.2/int8") / "OrvessaText.mlmodelc");
  EXPECT_EQ(acoustic->url(), folder("v1.2/int8") / "OrvessaAcoustic.mlmodelc");
  EXPECT_EQ(store.vocabulary().idOf(U'T'), 6);
  // The vocabulary is Kokoro's, and refuses as Kokoro's does.
  static_assert(std::is_same_v<decltype(store.vocabulary()), KokoroAneVocab>);
  try {
    // One phoneme above the limit of 510, so the sequence is refused whole and not cut short.
    store.vocabulary().encode(std::string(511, 'T'));
    ADD_FAILURE() << "encoded 511 phonemes";
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::phonemeSequenceTooLong);
    EXPECT_EQ(error.description(), "KokoroAne phoneme sequence has 511 characters (max 510).");
  }
  // The hub also offers the version 1.0 folder, so its absence here shows that only the requested
  // version was fetched.
  EXPECT_FALSE(fs::exists(folder("int8")));
  // Remembered so that the reload after unload can be shown to add no request.
  const auto requests = hub.server.requests().size();
  EXPECT_GT(requests, 0u);

  // Loaded: nothing happens. Unloaded: the complete cache loads without the hub.
  store.loadIfNeeded();
  EXPECT_EQ(store.models().first, text);
  store.unload();
  EXPECT_FALSE(store.hasModels());
  EXPECT_EQ(errorOf([&] { store.vocabulary(); }).errorCase(), Kind::notInitialized);
  store.loadIfNeeded();
  // A different object proves that unload dropped the first model and that the second load built a
  // new one. The repeated loadIfNeeded above returned the same pointer.
  EXPECT_NE(store.models().first, text);
  EXPECT_EQ(hub.server.requests().size(), requests);
  // Expected twice, for the first load and for the reload. The loadIfNeeded in between logs
  // nothing, and the download line appears once.
  const auto loaded =
      "Orvessa 1.2 int8 loaded from " + folder("v1.2/int8").string() + " (cpuAndNeuralEngine)";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Downloading Orvessa 1.2 int8 CoreML models from HuggingFace\u2026",
                         loaded, loaded}));
}

TEST_F(OrvessaModelStoreTest, ABundleCutByADroppedConnectionIsResumedByTheNextLoad) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source_->path());
  // Everything else is cached: only the bundle whose transfer breaks is asked of the hub.
  cache("v1.2/int8");
  fs::remove_all(folder("v1.2/int8") / "OrvessaAcoustic.mlmodelc");
  // Relative to the version's folder, so it completes both the repository path and the local path
  // below.
  const std::string file = "OrvessaAcoustic.mlmodelc/model.mil";
  EXPECT_EQ(
      hub.breakThenResume(kRepo, source_->path(), "v1.2/int8/" + file, folder("v1.2/int8") / file,
                          [&] {
                            // Each run of the action builds a new store, so resuming can depend
                            // only on what the broken transfer left on disk, not on anything held
                            // in memory.
                            OrvessaModelStore store(OrvessaVersion::v12, OrvessaVariant::int8,
                                                    dir.path(), MLComputeUnits::cpuOnly);
                            store.loadIfNeeded();
                          }),
      "");
}

TEST_F(OrvessaModelStoreTest, WithoutAFolderTheSynthesisCacheIsUsed) {
  foundation::TemporaryDirectory home("orvessa-home-");
  // HOME has to point to the temporary directory before the store is built and loaded, or the
  // models would land in the real user's cache.
  ScopedEnvironment homeVariable("HOME", home.path().string());
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source_->path());
  OrvessaModelStore store(OrvessaVersion::v10, OrvessaVariant::int8, std::nullopt,
                          MLComputeUnits::cpuOnly);
  store.loadIfNeeded();
  EXPECT_EQ(store.models().first->url(),
            home.path() / ".cache/drovanaudio/Models/orvessa-8m-coreml/int8/OrvessaText.mlmodelc");
}

TEST_F(OrvessaModelStoreTest, FailuresNameTheirFile) {
  {
    // The block ends this hub's life before the next one starts. The fp32 folder is not cached, so
    // the load has to ask the hub and fails.
    testsupport::LoopbackHub hub;  // serves nothing
    OrvessaModelStore store(OrvessaVersion::v10, OrvessaVariant::fp32, dir.path(),
                            MLComputeUnits::cpuOnly);
    const auto error = errorOf([&] { store.loadIfNeeded(); });
    EXPECT_EQ(error.errorCase(), Kind::downloadFailed);
    EXPECT_EQ(error.description().rfind("Orvessa model download failed: ", 0), 0u);
  }
  testsupport::LoopbackHub hub;
  cache("int8");
  OrvessaModelStore store(OrvessaVersion::v10, OrvessaVariant::int8, dir.path(),
                          MLComputeUnits::cpuOnly);
  // A vocabulary that is no JSON object: the models stay loaded, the vocabulary is refused.
  foundation::FileManager::writeFile(folder("int8") / "vocab.json", "[1, 2]");
  auto vocab = errorOf([&] { store.loadIfNeeded(); });
  // The text is valid JSON of the wrong kind. Kokoro's parser words the complaint, and the store
  // puts the file's name in front and turns it into its own error type.
  EXPECT_EQ(vocab.errorCase(), Kind::modelFileNotFound);
  EXPECT_EQ(vocab.message(), "vocab.json: KokoroAne vocab.json at " +
                                 (folder("int8") / "vocab.json").string() +
                                 " is malformed: expected top-level JSON object");
  EXPECT_TRUE(store.hasModels());

  // An acoustic bundle with no program: corruptedModel by name.
  foundation::FileManager::writeFile(folder("int8") / "vocab.json", R"({"a": 1})");
  fs::remove_all(folder("int8") / "OrvessaAcoustic.mlmodelc");
  fs::create_directories(folder("int8") / "OrvessaAcoustic.mlmodelc");
  // With coremldata.bin in place the bundle counts as present, so the store tries to load it
  // instead of downloading it again. The empty request list at the end confirms this.
  foundation::FileManager::writeFile(folder("int8") / "OrvessaAcoustic.mlmodelc/coremldata.bin",
                                     "");
  auto corrupted = errorOf([&] { store.loadIfNeeded(); });
  EXPECT_EQ(corrupted.errorCase(), Kind::corruptedModel);
  EXPECT_EQ(corrupted.message(), "OrvessaAcoustic.mlmodelc");
  EXPECT_TRUE(hub.server.requests().empty());
}

}  // namespace orvessa_model_store_test
}  // namespace drovan
