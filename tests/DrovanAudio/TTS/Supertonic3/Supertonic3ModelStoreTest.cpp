/*
 * Tests the downloader and the model store against a local hub server and a made-up repository.
 * The repository is built once for the suite; each test has its own base folder, which stays empty
 * to exercise downloads or is filled by cached() to exercise loading. From there the tests follow
 * a model's life: fetching the files an option needs, resuming a cut transfer, loading, picking an
 * estimator bucket, unloading, and reporting broken or absent files. The hub's request log shows
 * whether the network was used. Offline mode outlives a single store, so the fixture switches it
 * off after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "TTS/Supertonic3/Supertonic3ModelStore.h"
#include "TTS/Supertonic3/Supertonic3ResourceDownloader.h"
#include "TTS/Supertonic3/Supertonic3VoiceStyle.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace supertonic3_store_test {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using foundation::FileManager;
using Kind = Supertonic3Error::Kind;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;

constexpr const char* kRepo = "DrovanInference/supertonic-3-coreml";
const std::string kResolve = std::string("/") + kRepo + "/resolve/main/";

// One program serves for every bundle name, because these tests look at paths, compute units and
// object identity and not at predictions.
void writeIdentityModel(const fs::path& folder) {
  mlmodel::MilWriter w;
  auto x = w.input("x", mlmodel::DataType::float32, {1});
  w.output("y", x, std::vector<std::int64_t>{1});
  w.write(folder);
}

// The shapes must agree with the nested lists: 50 · 256 = 12800 values in styleTtl and 8 · 16 =
// 128 in styleDp. The voice test relies on the first number.
std::string voiceJson() {
  Supertonic3VoiceStyleData data;
  data.styleTtl = {{std::vector<std::vector<float>>(50, std::vector<float>(256, 0.5f))},
                   {1, 50, 256},
                   "float32"};
  data.styleDp = {
      {std::vector<std::vector<float>>(8, std::vector<float>(16, 0.25f))}, {1, 8, 16}, "float32"};
  return data.encode();
}

// Every file the hub repository holds: all vector-estimator forms, two voices.
class Supertonic3ModelStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new foundation::TemporaryDirectory("supertonic3-source-");
    // The variants share bundles such as the vocoder, so a set keeps each from being written
    // twice.
    std::set<std::string> models;
    for (const auto& variant :
         {std::optional<std::string>{"dyn-int8"}, std::optional<std::string>{"ane-int8"},
          std::optional<std::string>{}}) {
      for (const auto& name : ModelNames::Supertonic3::requiredFiles(variant))
        if (name.ends_with(".mlmodelc")) models.insert(name);
    }
    for (const auto& name : models) writeIdentityModel(source() / name);
    // These numbers differ from the built-in defaults, which lets a test tell a parsed file from a
    // fallback.
    FileManager::writeFile(source() / "tts.json",
                           Supertonic3Config{{24000, 256}, {4, 32}}.encode());
    FileManager::writeFile(source() / "unicode_indexer.json", "[0, 1, 2]");
    FileManager::createDirectory(source() / "voice_styles", true);
    FileManager::writeFile(source() / "voice_styles/M1.json", voiceJson());
    FileManager::writeFile(source() / "voice_styles/F1.json", voiceJson());
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  static fs::path source() { return source_->path(); }
  void TearDown() override { ModelHub::setOfflineMode(false); }

  // The base folder with a copy of the whole repository.
  fs::path cached() {
    // Call this at most once per test: without an overwrite option the copy throws when the files
    // are already there. The result is the base folder, not the repository inside it, because the
    // store and downloader append supertonic-3 themselves.
    fs::copy(source(), repoDir(), fs::copy_options::recursive);
    return dir.path();
  }
  fs::path repoDir() const { return dir.path() / "supertonic-3"; }

  static std::vector<std::string> fetched(const testsupport::LoopbackHub& hub) {
    std::vector<std::string> names;
    for (const auto& request : hub.server.requests())
      if (request.path.rfind(kResolve, 0) == 0)
        names.push_back(request.path.substr(kResolve.size()));
    return names;
  }

  static Supertonic3Error errorOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const Supertonic3Error& error) {
      return error;
    }
    // Reached when nothing is thrown. The returned error is notInitialized, which some tests
    // expect, so the recorded failure is what makes those fail.
    ADD_FAILURE() << "no Supertonic3Error";
    return Supertonic3Error::notInitialized();
  }

  // googletest creates a new fixture object for each test, so no cached file carries over to the
  // next.
  foundation::TemporaryDirectory dir{"supertonic3-store-"};

 private:
  // A pointer, so the folder is created in SetUpTestSuite and released in TearDownTestSuite rather
  // than during static construction and exit.
  static foundation::TemporaryDirectory* source_;
};

foundation::TemporaryDirectory* Supertonic3ModelStoreTest::source_ = nullptr;

TEST_F(Supertonic3ModelStoreTest, DownloadsExactlyTheFilesOfTheOption) {
  struct Case {
    VE option;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string variants = "VectorEstimatorVariants/";
  const std::vector<Case> cases = {
      {VE::aneBucketed(Q::int8),
       {variants + "VectorEstimator_v2_L128_int8.mlmodelc",
        variants + "VectorEstimator_v2_L256_int8.mlmodelc",
        variants + "VectorEstimator_v2_L512_int8.mlmodelc"},
       {variants + "VectorEstimator_v2_int8.mlmodelc", "VectorEstimator_v2.mlmodelc"}},
      {VE::dynamic(Q::int8),
       {variants + "VectorEstimator_v2_int8.mlmodelc"},
       {variants + "VectorEstimator_v2_L128_int8.mlmodelc", "VectorEstimator_v2.mlmodelc"}},
      {VE::fp16Dynamic(),
       {"VectorEstimator_v2.mlmodelc"},
       {variants + "VectorEstimator_v2_int8.mlmodelc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option.variant().value_or("fp16"));
    // A new folder and hub for each option, as files left by the one before would hide a missing
    // download and break the absent checks.
    foundation::TemporaryDirectory base("supertonic3-base-");
    testsupport::LoopbackHub hub;
    hub.serveFolder(kRepo, source());
    const auto repository =
        Supertonic3ResourceDownloader::ensureModels(base.path(), c.option.variant());
    EXPECT_EQ(repository, base.path() / "supertonic-3");
    for (const auto& name : {"TextEncoder_v2.mlmodelc", "DurationPredictor_v2.mlmodelc",
                             "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json"})
      EXPECT_TRUE(FileManager::itemExists(repository / name)) << name;
    for (const auto& name : c.present)
      EXPECT_TRUE(FileManager::itemExists(repository / name)) << name;
    for (const auto& name : c.absent)
      EXPECT_FALSE(FileManager::itemExists(repository / name)) << name;
    // Voices are not part of the model set; they are fetched one at a time by downloadVoiceStyle.
    EXPECT_FALSE(FileManager::itemExists(repository / "voice_styles/M1.json"));
    // A second call finds everything and asks the hub nothing.
    const auto before = hub.server.requests().size();
    Supertonic3ResourceDownloader::ensureModels(base.path(), c.option.variant());
    EXPECT_EQ(hub.server.requests().size(), before);
  }
}

TEST_F(Supertonic3ModelStoreTest, ABundleCutByADroppedConnectionIsResumedByTheNextCall) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  // Everything else is cached: only the bundle whose transfer breaks is asked of the hub.
  cached();
  // The removal has to follow the copy, otherwise the bundle would be back and nothing would be
  // requested.
  fs::remove_all(repoDir() / "Vocoder.mlmodelc");
  // The same relative path names the file in the repository and in the cache.
  const std::string file = "Vocoder.mlmodelc/model.mil";
  EXPECT_EQ(hub.breakThenResume(kRepo, source(), file, repoDir() / file,
                                [&] {
                                  Supertonic3ResourceDownloader::ensureModels(
                                      dir.path(), VE::dynamic(Q::int8).variant());
                                }),
            "");
}

TEST_F(Supertonic3ModelStoreTest, LoadsBucketsLazilyOnTheirComputeUnits) {
  testsupport::LoopbackHub hub;
  Supertonic3ModelStore store(cached(), MLComputeUnits::all, VE::aneBucketed(Q::int8));
  // Constructing the store loads nothing; until loadIfNeeded runs, these accessors throw.
  EXPECT_EQ(errorOf([&] { store.textEncoder(); }).errorCase(), Kind::notInitialized);
  EXPECT_EQ(errorOf([&] { store.vectorEstimator(10); }).errorCase(), Kind::notInitialized);
  store.loadIfNeeded();
  EXPECT_TRUE(hub.server.requests().empty());
  EXPECT_EQ(store.repoDir(), repoDir());
  EXPECT_EQ(store.unicodeIndexerURL(), repoDir() / "unicode_indexer.json");
  EXPECT_EQ(store.textEncoder()->configuration()->computeUnits, MLComputeUnits::all);
  EXPECT_TRUE(store.loadedBuckets().empty());
  // The configuration of tts.json is read.
  EXPECT_EQ(store.config(), (Supertonic3Config{{24000, 256}, {4, 32}}));

  struct Case {
    std::int64_t latent;
    std::int64_t padded;
  };
  // The smallest bucket that holds the length is chosen, and that size is returned as the padded
  // length: 200 goes to 256, while 128 fits its bucket exactly.
  for (const Case& c : {Case{200, 256}, Case{128, 128}, Case{1, 128}, Case{512, 512}}) {
    auto [model, padded] = store.vectorEstimator(c.latent);
    EXPECT_EQ(padded, c.padded) << c.latent;
    ASSERT_TRUE(model);
    // The store was created with all units, but the bucketed estimator narrows that for itself;
    // the text encoder above keeps all.
    EXPECT_EQ(model->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  }
  // Buckets were opened in the order 256, 128, 512, so the ascending list is not load order.
  EXPECT_EQ(store.loadedBuckets(), (std::vector<int>{128, 256, 512}));
  // Both lengths round up to 256, and equal handles show that the second call reused the loaded
  // bucket.
  EXPECT_EQ(store.vectorEstimator(250).model, store.vectorEstimator(256).model);

  auto beyond = errorOf([&] { store.vectorEstimator(513); });
  EXPECT_EQ(beyond.errorCase(), Kind::inferenceFailed);
  EXPECT_EQ(beyond.description(),
            "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest "
            "ANE bucket 512; use a dynamic VectorEstimator");

  store.unload();
  EXPECT_TRUE(store.loadedBuckets().empty());
  EXPECT_EQ(errorOf([&] { store.vocoder(); }).errorCase(), Kind::notInitialized);
  EXPECT_EQ(store.repoDir(), repoDir());
  store.loadIfNeeded();
  EXPECT_TRUE(store.vocoder());
}

TEST_F(Supertonic3ModelStoreTest, ComputeUnitsPerOption) {
  const auto base = cached();
  struct Case {
    VE option;
    MLComputeUnits storeUnits;
    MLComputeUnits estimatorUnits;
  };
  // Asking for all units gives the dynamic int8 estimator the CPU and GPU; a narrower request is
  // passed through unchanged, including to the buckets.
  for (const Case& c :
       {Case{VE::dynamic(Q::int8), MLComputeUnits::all, MLComputeUnits::cpuAndGPU},
        Case{VE::dynamic(Q::int8), MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
        Case{VE::fp16Dynamic(), MLComputeUnits::cpuAndNeuralEngine,
             MLComputeUnits::cpuAndNeuralEngine},
        Case{VE::aneBucketed(Q::int8), MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly}}) {
    Supertonic3ModelStore store(base, c.storeUnits, c.option);
    store.loadIfNeeded();
    auto [model, padded] = store.vectorEstimator(100);
    EXPECT_EQ(model->configuration()->computeUnits, c.estimatorUnits);
    // A bucketed estimator pads 100 to 128, while the dynamic forms take the length as it is.
    EXPECT_EQ(padded, c.option.form == VE::Form::aneBucketed ? 128 : 100);
    EXPECT_EQ(store.durationPredictor()->configuration()->computeUnits, c.storeUnits);
    EXPECT_EQ(store.vocoder()->configuration()->computeUnits, c.storeUnits);
  }
}

TEST_F(Supertonic3ModelStoreTest, BrokenConfigurationKeepsAllDefaults) {
  const auto base = cached();
  // The three texts are cut-off JSON, JSON without its ttl section, and a compression factor of 0.
  // The last two hold a usable sample rate of 24000, but the defaults are expected whole, so parts
  // of a rejected file are not mixed in.
  for (const char* text : {"{", R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}})",
                           R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256},
                               "ttl": {"chunk_compress_factor": 0, "latent_dim": 32}})"}) {
    FileManager::writeFile(repoDir() / "tts.json", text);
    testsupport::LoopbackHub hub;
    Supertonic3ModelStore store(base, MLComputeUnits::cpuOnly, VE::fp16Dynamic());
    store.loadIfNeeded();
    EXPECT_EQ(store.config(), Supertonic3Config::defaults) << text;
    // The file exists, so bad content does not trigger a download.
    EXPECT_TRUE(hub.server.requests().empty());
  }
  // A missing file is one of the needed files: it is fetched again.
  fs::remove(repoDir() / "tts.json");
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  Supertonic3ModelStore store(base, MLComputeUnits::cpuOnly, VE::fp16Dynamic());
  store.loadIfNeeded();
  EXPECT_EQ(store.config(), (Supertonic3Config{{24000, 256}, {4, 32}}));
  // Offline, a missing model makes the load fail as a download failure.
  fs::remove_all(repoDir() / "Vocoder.mlmodelc");
  ModelHub::setOfflineMode(true);
  // A new store is needed because the earlier one has already loaded.
  Supertonic3ModelStore offline(base, MLComputeUnits::cpuOnly, VE::fp16Dynamic());
  auto failure = errorOf([&] { offline.loadIfNeeded(); });
  EXPECT_EQ(failure.errorCase(), Kind::downloadFailed);
}

TEST_F(Supertonic3ModelStoreTest, ModelFileFailures) {
  const auto base = cached();
  // A compiled folder missing its program is present for the downloader, corrupted for the
  // loader.
  for (const auto& entry : fs::directory_iterator(repoDir() / "Vocoder.mlmodelc"))
    if (entry.path().extension() == ".mil") fs::remove(entry.path());
  testsupport::LoopbackHub hub;
  Supertonic3ModelStore store(base, MLComputeUnits::cpuOnly, VE::aneBucketed(Q::int8));
  auto corrupted = errorOf([&] { store.loadIfNeeded(); });
  EXPECT_EQ(corrupted.errorCase(), Kind::corruptedModel);
  // The detail in parentheses is left open, so just the fixed start is compared.
  EXPECT_EQ(
      corrupted.description().rfind("Supertonic3 model appears corrupted: Vocoder.mlmodelc (", 0),
      0u)
      << corrupted.description();
  EXPECT_TRUE(hub.server.requests().empty());

  // A bucket removed after the load is reported by its path.
  fs::remove_all(repoDir() / "Vocoder.mlmodelc");
  writeIdentityModel(repoDir() / "Vocoder.mlmodelc");
  Supertonic3ModelStore fresh(base, MLComputeUnits::cpuOnly, VE::aneBucketed(Q::int8));
  fresh.loadIfNeeded();
  // The 256 bucket has not been opened yet, since loading is lazy, so its absence comes to light
  // when length 129 asks for it.
  fs::remove_all(repoDir() / "VectorEstimatorVariants/VectorEstimator_v2_L256_int8.mlmodelc");
  EXPECT_EQ(errorOf([&] { fresh.vectorEstimator(129); }).description(),
            "Supertonic3 model file not found: "
            "VectorEstimatorVariants/VectorEstimator_v2_L256_int8.mlmodelc");
}

TEST_F(Supertonic3ModelStoreTest, FetchesOneVoiceStyle) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  const auto file =
      Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m1, dir.path());
  EXPECT_EQ(file, repoDir() / "voice_styles/M1.json");
  // One exact entry: F1 lies beside M1 on the hub and must not come along.
  EXPECT_EQ(fetched(hub), std::vector<std::string>{"voice_styles/M1.json"});
  EXPECT_FALSE(FileManager::itemExists(repoDir() / "voice_styles/F1.json"));
  // Found in the cache the second time.
  const auto before = hub.server.requests().size();
  auto style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, dir.path());
  EXPECT_EQ(hub.server.requests().size(), before);
  EXPECT_EQ(style.name, "M1");
  EXPECT_EQ(style.ttlValues.size(), 12800u);

  // The hub has no M5.
  EXPECT_EQ(errorOf([&] {
              Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m5, dir.path());
            }).description(),
            "Supertonic3 download failed: voice M5 missing after download");
  // F2 is not cached, so fetching it would need the hub, which offline mode rules out.
  ModelHub::setOfflineMode(true);
  auto offline = errorOf(
      [&] { Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f2, dir.path()); });
  EXPECT_EQ(offline.errorCase(), Kind::downloadFailed);
  EXPECT_EQ(offline.description().rfind("Supertonic3 download failed: voice F2: ", 0), 0u)
      << offline.description();
}

}  // namespace supertonic3_store_test
}  // namespace drovan
