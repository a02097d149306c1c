/*
 * Checks how a KokoroAneModelStore loads, shares, fails and drops the stage models, vocabulary and
 * voices of the English legacy repository. The fixture wraps the local-file model step so that a
 * test can count its calls, hold it at a gate or make it fail. The threaded tests wait for the
 * count to rise, which means that a load has reached the step, then act while it is held and
 * release it through a promise. A last test covers version 3, which offers no stage models.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "KokoroTestModels.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneModelStore.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using kokorotest::StageScript;

class KokoroAneModelStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path repo() const { return dir_.path() / "kokoro-82m-coreml" / "ANE"; }

  // Local files behind a counting, optionally gated model step.
  KokoroAneResources resources() {
    auto local = KokoroAneResources::localFiles();
    // The count goes up before the wait, so a test that sees it change knows the load is now
    // inside this step. The lambda holds the fixture's address, so a store must not load after its
    // test has ended.
    local.ensureModels = [this, inner = local.ensureModels](
                             KokoroAneVariant variant, const KokoroAneResources::Directory& d,
                             const platform::CancellationToken& token) {
      ++downloads_;
      // A default-constructed future is not valid, so without a gate the step runs straight
      // through.
      if (gate_.valid()) gate_.wait();
      if (failDownload_) throw KokoroAneError::downloadFailed("offline");
      return inner(variant, d, token);
    };
    return local;
  }

  std::shared_ptr<KokoroAneModelStore> makeStore(
      KokoroAneVersion version = KokoroAneVersion::legacy) {
    return std::make_shared<KokoroAneModelStore>(dir_.path(), KokoroAneComputeUnits::cpuOnly(),
                                                 KokoroAneVariant::english, version, resources());
  }

  foundation::TemporaryDirectory dir_;
  // Atomic because a test polls it while the load raises it on another thread.
  std::atomic<int> downloads_{0};
  std::shared_future<void> gate_;
  // A plain bool is enough: the tests change it only while no load is running.
  bool failDownload_ = false;
};

TEST_F(KokoroAneModelStoreTest, LoadsOnceAndServesModelsVocabAndVoices) {
  kokorotest::writeRepository(repo(), {}, {"af_heart", "af_bella"});
  const auto store = makeStore();
  // Before the load there is neither a vocabulary nor a voice; both requests throw and do not
  // start a load themselves.
  EXPECT_THROW(store->vocabulary(), KokoroAneError);
  try {
    store->voicePack("af_heart");
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.payload(), "voice pack (repo not initialized)");
  }
  store->loadIfNeeded();
  EXPECT_TRUE(store->isLoaded());
  EXPECT_EQ(store->model(KokoroAneStage::noise)->configuration()->computeUnits,
            coreml::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(
      store->model(KokoroAneStage::noise)->configuration()->allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(store->vocabulary().map().size(), 33u);
  // Both calls return the same pack, so a voice is read once and then kept.
  EXPECT_EQ(store->voicePack("af_bella"), store->voicePack("af_bella"));
  EXPECT_THROW(store->voicePack("../x"), KokoroAneError);
  // With the files gone, another real load could not succeed.
  std::filesystem::remove_all(repo());
  store->loadIfNeeded();  // loaded: no file is touched
  EXPECT_EQ(downloads_, 1);
}

TEST_F(KokoroAneModelStoreTest, ConcurrentLoadsShareOneLoadAndItsError) {
  kokorotest::writeRepository(repo(), {}, {"af_heart"});
  for (bool fail : {true, false}) {
    downloads_ = 0;
    failDownload_ = fail;
    std::promise<void> release;
    gate_ = release.get_future().share();
    const auto store = makeStore();
    auto first = std::async(std::launch::async, [&] { store->loadIfNeeded(); });
    while (downloads_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto second = std::async(std::launch::async, [&] { store->loadIfNeeded(); });
    // A call that joins a running load never reaches the counter, so there is nothing to poll for;
    // the pause gives it time to join before the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    if (fail) {
      EXPECT_THROW(first.get(), KokoroAneError);
      EXPECT_THROW(second.get(), KokoroAneError);
      EXPECT_FALSE(store->isLoaded());
      gate_ = {};
      failDownload_ = false;
      store->loadIfNeeded();  // a failed load is tried again
      // One shared attempt that failed for both callers, and one retry.
      EXPECT_EQ(downloads_, 2);
    } else {
      first.get();
      second.get();
      EXPECT_EQ(downloads_, 1);
    }
    EXPECT_TRUE(store->isLoaded());
  }
}

TEST_F(KokoroAneModelStoreTest, MissingBundleAndFailedDefaultVoice) {
  // Neither the noise model nor a voice is written. The model is reported first, and the load
  // fails as a whole.
  kokorotest::writeRepository(repo(), StageScript{.omitted = {KokoroAneStage::noise}}, {});
  const auto store = makeStore();
  try {
    store->loadIfNeeded();
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.payload(), "KokoroNoise_v2.mlmodelc");
  }
  EXPECT_FALSE(store->isLoaded());

  // Completes the stage models but still leaves out the voices.
  kokorotest::writeStageModels(repo());
  try {
    store->loadIfNeeded();
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::voicePackMissing);
  }
  EXPECT_TRUE(store->isLoaded());  // loaded without its default voice
  store->loadIfNeeded();
  // The load without the noise model and the load without a voice count one each; the third call
  // finds the store loaded and adds none.
  EXPECT_EQ(downloads_, 2);
}

TEST_F(KokoroAneModelStoreTest, CleanupDuringALoadCommitsNothing) {
  kokorotest::writeRepository(repo(), {}, {"af_heart"});
  std::promise<void> release;
  gate_ = release.get_future().share();
  const auto store = makeStore();
  auto load = std::async(std::launch::async, [&] { store->loadIfNeeded(); });
  while (downloads_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Called while the load waits at the gate. It must not wait for the load, since the release
  // comes only on the next line.
  store->cleanup();
  release.set_value();
  try {
    load.get();
    FAIL();
  } catch (const platform::Error& error) {
    // The model step itself succeeds after the release, yet the waiting caller sees a cancellation
    // and the store stays empty.
    EXPECT_TRUE(error.isCancellation()) << error.description();
  }
  EXPECT_FALSE(store->isLoaded());
  EXPECT_THROW(store->model(KokoroAneStage::albert), KokoroAneError);
  gate_ = {};
  // An interrupted load does not use up the store: the next one works as usual.
  store->loadIfNeeded();
  EXPECT_TRUE(store->isLoaded());
  store->cleanup();
  EXPECT_FALSE(store->isLoaded());
}

TEST_F(KokoroAneModelStoreTest, VersionThreeHasNoStageModels) {
  const auto store = makeStore(KokoroAneVersion::v3);
  try {
    store->model(KokoroAneStage::albert);
    FAIL();
  } catch (const KokoroAneError& error) {
    // The error names the bundle that was asked for, even though this version has no such models.
    EXPECT_EQ(error.payload(), "KokoroAlbert.mlmodelc");
  }
  EXPECT_THROW(store->loadIfNeeded(), KokoroAneError);
  EXPECT_FALSE(store->isLoaded());
}

}  // namespace
}  // namespace drovan
