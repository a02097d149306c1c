/*
 * Tests how StyleTTS2ModelStore finds, downloads, loads and hands out model bundles. A loopback
 * hub serves every bundle, while the local cache starts with only the default ones, so asking for
 * a token bucket causes a real download. What the store did is judged by the model's file name,
 * the number of hub requests and the captured log lines. Two tests hold a download open inside the
 * hub's handler to force a particular overlap between threads. The others cover compute units, a
 * load that fails halfway and the state after unload().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"
#include "TTS/StyleTTS2/StyleTTS2ModelStore.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "mlmodel/MilWriter.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace styletts2_store_test {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using foundation::FileManager;
using Kind = StyleTTS2Error::Kind;
using Store = StyleTTS2ModelStore;

constexpr const char* kRepo = "DrovanInference/StyleTTS-2-coreml";

// Writes the smallest bundle that will load, one that returns its input. The tests care which
// bundle is loaded and how, and never run it.
void writeIdentityModel(const fs::path& folder) {
  mlmodel::MilWriter w;
  auto x = w.input("x", mlmodel::DataType::float32, {1});
  w.output("y", x, std::vector<std::int64_t>{1});
  w.write(folder);
}

// Returns the StyleTTS2Error thrown by the action. If none is thrown, the recorded failure is what
// counts, since the filler returned could match an expected notInitialized.
StyleTTS2Error errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const StyleTTS2Error& error) {
    return error;
  }
  ADD_FAILURE() << "no StyleTTS2Error";
  return StyleTTS2Error::notInitialized();
}

// The hub holds every bundle; the cache starts with the eight default ones.
class StyleTTS2ModelStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub keeps the bundles two folders deep, while the cache holds them directly under its
    // engine folder.
    const auto compiled = dir_.path() / "hub" / "iteration_3" / "compiled";
    for (const auto& name : ModelNames::StyleTTS2::allModels()) writeIdentityModel(compiled / name);
    hub_.serveFolder(kRepo, dir_.path() / "hub");
    FileManager::createDirectory(engine(), true);
    for (const auto& name : ModelNames::StyleTTS2::requiredModels())
      fs::copy(compiled / name, engine() / name, fs::copy_options::recursive);
  }

  fs::path base() const { return dir_.path() / "Models"; }
  fs::path engine() const { return base() / "styletts2"; }
  std::size_t requests() const { return hub_.server.requests().size(); }
  // Counts the store's own log lines, so that a test can show that a call logged nothing new.
  std::size_t storeLines() const {
    std::size_t n = 0;
    for (const auto& record : capture_.records()) n += record.category == Store::logCategory;
    return n;
  }

  foundation::TemporaryDirectory dir_{"styletts2-store-"};
  testsupport::LoopbackHub hub_;
  oslog::LogCapture capture_;
};

TEST_F(StyleTTS2ModelStoreTest, TokenCountsPickTheDefaultModelOrTheSmallestBucket) {
  Store store(base(), MLComputeUnits::all);
  // Before the first load, even a count that belongs to a bucket is refused.
  EXPECT_EQ(errorOf([&] { store.bertModel(100); }).errorCase(), Kind::notInitialized);
  store.loadIfNeeded();
  // All the default bundles are already in the cache.
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(store.repoDir(), engine());
  std::vector<std::string> loadLines;
  for (const auto& record : capture_.records())
    if (record.category == Store::logCategory) loadLines.push_back(record.message);
  // One line at the start, one for each of the eight bundles and one with the total time.
  ASSERT_EQ(loadLines.size(), 10u);
  EXPECT_EQ(loadLines[0], "Loading StyleTTS2 CoreML models from " + engine().string() + "\u2026");
  EXPECT_EQ(loadLines[1], "Loaded text_encoder_fp16.mlmodelc");
  EXPECT_EQ(loadLines[8], "Loaded decoder_upsample_fp16.mlmodelc");
  EXPECT_EQ(loadLines[9].rfind("StyleTTS2 default models loaded in ", 0), 0u);
  // The first dot in the line must be the decimal point, four places from the end as in "0.12s".
  EXPECT_EQ(loadLines[9].find('.'), loadLines[9].size() - 4)
      << loadLines[9];  // two decimals, then "s"

  struct Case {
    std::int64_t tokens;
    int bucket;  // 0: the default bundle
  };
  // Pairs of counts sit on both sides of each limit: the default bundle takes up to 57 tokens, and
  // from 58 the smallest bucket that fits is used.
  for (const Case& c : {Case{1, 0}, Case{57, 0}, Case{58, 64}, Case{64, 64}, Case{65, 128},
                        Case{128, 128}, Case{129, 256}, Case{256, 256}}) {
    SCOPED_TRACE(c.tokens);
    const auto bert = store.bertModel(c.tokens);
    const auto sampler = store.samplerModel(c.tokens);
    if (c.bucket == 0) {
      // Compares the handles themselves, so the default model must be shared and not loaded a
      // second time.
      EXPECT_EQ(bert, store.bert());
      EXPECT_EQ(sampler, store.fusedDiffusionSampler());
    } else {
      const auto suffix = "_t" + std::to_string(c.bucket) + ".mlmodelc";
      EXPECT_EQ(bert->url().filename(), "bert_fp16" + suffix);
      EXPECT_EQ(sampler->url().filename(), "fused_diffusion_sampler_fp16" + suffix);
      EXPECT_EQ(Store::resolveBucket(c.tokens), c.bucket);
    }
  }
  for (auto count : {257, 1000}) {
    const auto error = errorOf([&] { store.samplerModel(count); });
    EXPECT_EQ(error.errorCase(), Kind::noBucketAvailable);
    EXPECT_EQ(error.tokenCount(), count);
  }
  // resolveBucket knows nothing of the default bundle: 10 tokens give 64 here, although
  // bertModel(10) would return the default. Zero and negative counts also land in the smallest
  // bucket.
  for (auto count : {10, 0, -3}) EXPECT_EQ(Store::resolveBucket(count), 64);
  EXPECT_EQ(errorOf([] { Store::resolveBucket(257); }).errorCase(), Kind::noBucketAvailable);

  // A loaded bucket is served from memory: no request, no file access, no log line.
  const auto before = requests();
  const auto lines = storeLines();
  // The loop above loaded this bucket. With its folder gone, both calls below can be answered only
  // from memory, and they share one model because 100 and 128 fall into the same bucket.
  fs::remove_all(engine() / "bert_fp16_t128.mlmodelc");
  EXPECT_EQ(store.bertModel(100), store.bertModel(128));
  store.loadIfNeeded();
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(storeLines(), lines);
}

TEST_F(StyleTTS2ModelStoreTest, CallsForLoadedModelsGoOnWhileABucketDownloads) {
  Store store(base(), MLComputeUnits::cpuOnly);
  store.loadIfNeeded();
  // Loads the 128 bucket beforehand, so that the same request can be repeated while the 256 bucket
  // is downloading.
  const auto loaded = store.bertModel(100);
  // The 256 bucket's download stops in its first program until the test lets it go on.
  const std::string file = "iteration_3/compiled/bert_fp16_t256.mlmodelc/model.mil";
  const auto body = FileManager::readFile(dir_.path() / "hub" / file);
  // entered tells the test that the download has reached the handler; release lets the handler go
  // on.
  std::promise<void> entered, release;
  const auto released = release.get_future().share();
  std::atomic<bool> first{true};
  hub_.server.routeHandler(std::string("/") + kRepo + "/resolve/main/" + file,
                           [&](const testsupport::RecordedRequest&) {
                             // Only the first request waits. The promise can be set just once, so
                             // a repeated request for the file has to skip this branch.
                             if (first.exchange(false)) {
                               entered.set_value();
                               released.wait();
                             }
                             return testsupport::ScriptedResponse::file(body);
                           });
  std::string fetchError;
  // An exception that left the thread would end the whole program, so its text is kept and checked
  // after the join.
  std::thread fetching([&] {
    try {
      store.bertModel(200);
    } catch (const std::exception& error) {
      fetchError = error.what();
    }
  });
  // Without this wait the calls below could finish before the download had begun and would prove
  // nothing.
  entered.get_future().wait();
  // Held by the download, the store's lock would keep these waiting for good.
  EXPECT_EQ(store.bertModel(100), loaded);
  EXPECT_TRUE(store.textEncoder());
  release.set_value();
  fetching.join();
  // Read only after the join, when the other thread can no longer write to it.
  EXPECT_EQ(fetchError, "");
  EXPECT_EQ(store.bertModel(200)->url().filename(), "bert_fp16_t256.mlmodelc");
}

TEST_F(StyleTTS2ModelStoreTest, TwoFirstCallsLoadTheBundlesOnce) {
  // The first call's download of a missing bundle is held until the second call has begun, so
  // both pass the "not loaded yet" check before either loads.
  fs::remove_all(engine() / "decoder_upsample_fp16.mlmodelc");
  const std::string file = "iteration_3/compiled/decoder_upsample_fp16.mlmodelc/model.mil";
  const auto body = FileManager::readFile(dir_.path() / "hub" / file);
  std::promise<void> secondBegan;
  // Shared, so that the handler can wait on it more than once if the file is requested again.
  const auto began = secondBegan.get_future().share();
  hub_.server.routeHandler(std::string("/") + kRepo + "/resolve/main/" + file,
                           [&](const testsupport::RecordedRequest&) {
                             began.wait();
                             // The second thread signals just before its call, so this pause gives
                             // it time to get into loadIfNeeded().
                             std::this_thread::sleep_for(std::chrono::milliseconds(200));
                             return testsupport::ScriptedResponse::file(body);
                           });
  Store store(base(), MLComputeUnits::all);
  // Each thread writes to its own slot, and both are read after the joins, so no lock is needed.
  std::string errors[2];
  std::thread first([&] {
    try {
      store.loadIfNeeded();
    } catch (const std::exception& error) {
      errors[0] = error.what();
    }
  });
  std::thread second([&] {
    secondBegan.set_value();
    try {
      store.loadIfNeeded();
    } catch (const std::exception& error) {
      errors[1] = error.what();
    }
  });
  first.join();
  second.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  std::size_t loads = 0;
  for (const auto& record : capture_.records())
    loads += record.message == "Loaded text_encoder_fp16.mlmodelc";
  // A second pass over the bundles would log this line again.
  EXPECT_EQ(loads, 1u);
  EXPECT_TRUE(store.decoderUpsample());
}

TEST_F(StyleTTS2ModelStoreTest, EachBundleRunsOnItsFixedUnitsUnlessCpuOnlyWasAsked) {
  using U = MLComputeUnits;
  // The order must match the list of models below, as the two are paired by index.
  const std::vector<std::pair<std::string, U>> fixed = {
      {"text_encoder_fp16.mlmodelc", U::cpuOnly},
      {"bert_fp16.mlmodelc", U::all},
      {"ref_encoder_fp16.mlmodelc", U::cpuAndGPU},
      {"fused_diffusion_sampler_fp16.mlmodelc", U::all},
      {"duration_predictor_fp16.mlmodelc", U::cpuOnly},
      {"fused_f0n_har_source.mlmodelc", U::cpuOnly},
      {"decoder_pre_fp16.mlmodelc", U::cpuAndNeuralEngine},
      {"decoder_upsample_fp16.mlmodelc", U::cpuOnly},
      {"bert_fp16_t64.mlmodelc", U::all},
      {"fused_diffusion_sampler_fp16_t256.mlmodelc", U::all},
  };
  for (U requested : {U::cpuOnly, U::cpuAndGPU, U::all, U::cpuAndNeuralEngine}) {
    // A new store for each request, since the units are fixed when it is constructed. The two
    // buckets are downloaded in the first round and stay in the cache folder.
    Store store(base(), requested);
    store.loadIfNeeded();
    const std::vector<Store::Model> models = {
        store.textEncoder(),       store.bert(),
        store.refEncoder(),        store.fusedDiffusionSampler(),
        store.durationPredictor(), store.fusedF0nHarSource(),
        store.decoderPre(),        store.decoderUpsample(),
        store.bertModel(60),       store.samplerModel(200)};
    for (std::size_t i = 0; i < fixed.size(); ++i) {
      SCOPED_TRACE(fixed[i].first);
      EXPECT_EQ(models[i]->url().filename(), fixed[i].first);
      // cpuOnly overrides the table, and any other request is ignored: with cpuAndGPU asked for,
      // bert still runs on all units.
      const U expected = requested == U::cpuOnly ? U::cpuOnly : fixed[i].second;
      EXPECT_EQ(models[i]->configuration()->computeUnits, expected);
    }
  }
}

TEST_F(StyleTTS2ModelStoreTest, AFailedLoadKeepsTheBundlesBeforeIt) {
  // A bundle that exists but will not load (a descriptor and no program) after six good ones.
  fs::remove_all(engine() / "decoder_pre_fp16.mlmodelc");
  FileManager::createDirectory(engine() / "decoder_pre_fp16.mlmodelc", true);
  FileManager::writeFile(engine() / "decoder_pre_fp16.mlmodelc" / "coremldata.bin", "");
  Store store(base(), MLComputeUnits::all);
  const auto error = errorOf([&] { store.loadIfNeeded(); });
  // The folder exists, so this is a damaged model and not a failed download.
  EXPECT_EQ(error.errorCase(), Kind::corruptedModel);
  EXPECT_EQ(error.value(), "decoder_pre_fp16.mlmodelc");
  // Only the beginning is compared, because the reason in the brackets comes from the model
  // loader.
  EXPECT_EQ(error.description().rfind("StyleTTS2 model appears corrupted: "
                                      "decoder_pre_fp16.mlmodelc (",
                                      0),
            0u);
  // This is the sixth bundle, the last one loaded before the failure, and it stays usable.
  EXPECT_TRUE(store.fusedF0nHarSource());
  EXPECT_EQ(errorOf([&] { store.decoderPre(); }).errorCase(), Kind::notInitialized);
  EXPECT_EQ(errorOf([&] { store.decoderUpsample(); }).errorCase(), Kind::notInitialized);
  // The first bundle is loaded, so the store counts as loaded until unload().
  store.loadIfNeeded();
  // The repeated call neither throws nor tries the failed bundle again, so the getter still
  // refuses.
  EXPECT_EQ(errorOf([&] { store.decoderPre(); }).errorCase(), Kind::notInitialized);
}

TEST_F(StyleTTS2ModelStoreTest, UnloadKeepsTheFolderSoBucketsStillLoad) {
  Store store(base(), MLComputeUnits::all);
  store.loadIfNeeded();
  // Loads a bucket as well, so that unload() has more than the default bundles to drop.
  store.bertModel(60);
  store.unload();
  // Counts 30 and 57 belong to the default bundle, so these two calls fail like the plain getters.
  const std::vector<std::function<void()>> getters = {
      [&] { store.textEncoder(); },       [&] { store.bert(); },
      [&] { store.refEncoder(); },        [&] { store.fusedDiffusionSampler(); },
      [&] { store.durationPredictor(); }, [&] { store.fusedF0nHarSource(); },
      [&] { store.decoderPre(); },        [&] { store.decoderUpsample(); },
      [&] { store.bertModel(30); },       [&] { store.samplerModel(57); }};
  for (const auto& getter : getters) EXPECT_EQ(errorOf(getter).errorCase(), Kind::notInitialized);

  // The 128 bucket is not cached: it is fetched, then loaded, without the default bundles.
  for (const auto& name : ModelNames::StyleTTS2::requiredModels()) fs::remove_all(engine() / name);
  const auto before = requests();
  // Unlike a store that was never loaded, this one still knows its folder, which is enough for a
  // bucket.
  EXPECT_EQ(store.bertModel(100)->url().filename(), "bert_fp16_t128.mlmodelc");
  EXPECT_GT(requests(), before);
  EXPECT_FALSE(FileManager::itemExists(engine() / "bert_fp16.mlmodelc"));
}

}  // namespace styletts2_store_test
}  // namespace drovan
