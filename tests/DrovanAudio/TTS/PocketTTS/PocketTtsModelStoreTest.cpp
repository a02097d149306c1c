/*
 * Checks how the store turns a language pack on disk into loaded models, constants and voices, and
 * what it leaves behind when a load fails. A test writes a fake pack under a temporary cache
 * folder, builds a store over that folder and calls loadIfNeeded; until then the getters throw.
 * Results are read from the getters, the captured log lines and the number of requests the
 * loopback hub received. Logs and requests pile up within a test, so several checks clear the
 * capture or take a baseline first.
 */
#include <gtest/gtest.h>

#include "PocketTtsTestFiles.h"
#include "PocketTtsTestModels.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsModelStore.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "host/HostInfo.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace pocket_model_store_test {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using foundation::FileManager;
using Lang = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;

class PocketTtsModelStoreTest : public ::testing::Test {
 protected:
  fs::path cache() const { return dir_.path() / "cache"; }
  fs::path repository() const { return cache() / "Models" / "pocket-tts"; }
  fs::path packRoot(Lang language) const {
    return repository() / PocketTtsLanguages::repoSubdirectory(language);
  }
  // Writes the pack where the store looks for it, so a load finds it in the cache. The layer count
  // comes from the language table because the load checks it: german_24l needs 24 cache outputs,
  // german 6.
  fs::path cachedPack(Lang language, Placement placement, bool int8 = false) const {
    const auto root = packRoot(language);
    pockettest::writePack(root, std::string(rawValue(placement)), int8,
                          PocketTtsLanguages::transformerLayers(language));
    return root;
  }
  std::unique_ptr<PocketTtsModelStore> store(Lang language, Placement placement,
                                             Precision precision = Precision::fp16,
                                             PocketTtsComputeUnits units = {}) const {
    return std::make_unique<PocketTtsModelStore>(language, cache(), precision, placement, units);
  }
  // Keeps only the records of the store's own category, so that a test can demand an exact number
  // of lines, or none, whatever other code logs.
  std::vector<std::string> storeLog() const {
    std::vector<std::string> lines;
    for (const auto& record : capture_.records()) {
      if (record.category == PocketTtsModelStore::logCategory) {
        EXPECT_EQ(record.subsystem, "com.drovanaudio.tts");
        lines.push_back(record.message);
      }
    }
    return lines;
  }
  // Adds one for each record that holds the fragment, however often it occurs there, and looks at
  // every category, unlike storeLog.
  std::size_t logCount(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& record : capture_.records())
      n += record.message.find(fragment) != std::string::npos;
    return n;
  }

  // No test here routes a file on this hub, so its request count shows whether a store looked
  // beyond the disk.
  testsupport::LoopbackHub hub_;
  foundation::TemporaryDirectory dir_;
  oslog::LogCapture capture_;
};

// Returns "no error" when the call comes back normally, so a missing throw shows up as a plain
// text mismatch. Exceptions other than platform::Error pass through and fail the test.
std::string errorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const platform::Error& error) {
    return error.description();
  }
  return "no error";
}

TEST_F(PocketTtsModelStoreTest, LoadsEachPlacementOnceWithItsComputeUnits) {
  struct Case {
    Lang language;
    Placement placement;
    Precision precision;
    PocketTtsComputeUnits units;
    // Only the gpu placement has a separate int8 model, so ane with int8 still expects
    // flowlm_step_ane.mlmodelc.
    std::string flowFolder;
    MLComputeUnits flowUnits;
  };
  // Entries set here must win over the defaults: flowLM runs on cpuOnly although ane would give
  // cpuAndNeuralEngine, and mimiDecoder on all instead of cpuOnly. Entries left empty keep their
  // defaults.
  PocketTtsComputeUnits override;
  override.flowLM = MLComputeUnits::cpuOnly;
  override.mimiDecoder = MLComputeUnits::all;
  const std::vector<Case> cases = {
      {Lang::english2026Apr,
       Placement::gpu,
       Precision::fp16,
       {},
       "flowlm_step.mlmodelc",
       MLComputeUnits::all},
      {Lang::german,
       Placement::gpu,
       Precision::int8,
       {},
       "flowlm_stepv2.mlmodelc",
       MLComputeUnits::all},
      {Lang::italian,
       Placement::ane,
       Precision::int8,
       {},
       "flowlm_step_ane.mlmodelc",
       MLComputeUnits::cpuAndNeuralEngine},
      {Lang::spanish, Placement::ane, Precision::fp16, override, "flowlm_step_ane.mlmodelc",
       MLComputeUnits::cpuOnly},
  };
  for (const auto& c : cases) {
    const auto root = cachedPack(c.language, c.placement, c.precision == Precision::int8);
    auto s = store(c.language, c.placement, c.precision, c.units);
    EXPECT_FALSE(s->isLoaded());
    s->loadIfNeeded();
    EXPECT_TRUE(s->isLoaded());
    EXPECT_EQ(s->repoDir(), root);
    // One model serves both roles in these packs, so the two getters must agree, as must their
    // layer keys below.
    EXPECT_EQ(s->condStep(), s->condPrefill());
    EXPECT_EQ(s->flowlmStep()->url().filename(), c.flowFolder);
    EXPECT_EQ(s->flowlmStep()->configuration()->computeUnits, c.flowUnits);
    EXPECT_EQ(s->condStep()->configuration()->computeUnits, MLComputeUnits::all);
    EXPECT_EQ(s->flowDecoder()->configuration()->computeUnits, MLComputeUnits::all);
    EXPECT_EQ(s->mimiDecoder()->configuration()->computeUnits,
              c.units.mimiDecoder.value_or(MLComputeUnits::cpuOnly));
    EXPECT_EQ(s->condLayerKeys(), s->condPrefillLayerKeys());
    ASSERT_TRUE(s->flowlmLayerKeys().has_value());
    EXPECT_EQ(s->flowlmLayerKeys()->cacheKeys.size(), 6u);
    EXPECT_EQ(s->flowlmLayerKeys()->vCacheKeys.has_value(), c.placement == Placement::ane);
    EXPECT_EQ(s->mimiDecoderKeys()->audioOutput, "audio");
    EXPECT_EQ(s->constants()->bosEmbedding.size(), 32u);
    EXPECT_EQ(logCount("Loaded " + c.flowFolder + " (computeUnits="), 1u);

    // Baseline after the first load, so that the checks below measure the second call alone: it
    // must neither load a model again nor ask the hub.
    const auto requests = hub_.server.requests().size();
    s->loadIfNeeded();
    EXPECT_EQ(logCount("Loaded " + c.flowFolder + " (computeUnits="), 1u);
    EXPECT_EQ(hub_.server.requests().size(), requests);
    // The last two cases both load flowlm_step_ane.mlmodelc; without this the spanish case would
    // count 2 lines instead of 1.
    capture_.clear();
  }
}

TEST_F(PocketTtsModelStoreTest, StatePlacementLoadsTwoFunctionsAndTheDecoder) {
  cachedPack(Lang::german, Placement::aneState);
  auto s = store(Lang::german, Placement::aneState);
  s->loadIfNeeded();
  const auto state = s->stateModels();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->prefill->functionName(), "prefill");
  EXPECT_EQ(state->generate->functionName(), "generate");
  EXPECT_EQ(state->generate->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(s->mimiDecoder()->configuration()->computeUnits, MLComputeUnits::cpuOnly);
  // The state placement loads no separate conditioning model, so this getter throws even though
  // the load succeeded.
  EXPECT_EQ(errorText([&] { s->condStep(); }),
            "Model PocketTTS cond_step model not loaded not found");
  EXPECT_FALSE(s->hasCondPrefill());
  EXPECT_EQ(logCount("Loaded pocket_state.mlmodelc (functions: prefill, generate; "
                     "computeUnits=cpuAndNeuralEngine)"),
            1u);

  // A system without stateful models: the language root is kept, nothing else.
  host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{14, 6, 0});
  // The first store is loaded already, so a new one is used to reach the version check.
  auto old = store(Lang::german, Placement::aneState);
  EXPECT_EQ(errorText([&] { old->loadIfNeeded(); }),
            "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ "
            "(MLState and multifunction CoreML models).");
  // The version is set through a static call and is not tied to the fixture, so it is put back
  // before the remaining checks.
  host::HostInfo::setOperatingSystemVersion(std::nullopt);
  EXPECT_FALSE(old->isLoaded());
  EXPECT_EQ(old->repoDir(), packRoot(Lang::german));
  // The pack's folder is settled before the version check fails, so voices can be read from it
  // although no model was loaded.
  EXPECT_EQ(old->voiceData("alba").cacheSnapshot->layers.size(), 6u);
}

TEST_F(PocketTtsModelStoreTest, AFailedLoadStoresNothingAndTheNextCallTriesAgain) {
  const auto root = cachedPack(Lang::german24L, Placement::gpu);
  // The load expects as many cache outputs as the language has layers, 24 here. This model offers
  // 23, so key discovery fails after cond_prefill has been loaded.
  pockettest::writeTransformer(root / "flowlm_step.mlmodelc", 23, 24, true);
  // The 24-layer pack's backfills: served, so nothing else fails.
  auto s = store(Lang::german24L, Placement::gpu);
  // Two rounds show that a failure leaves no half-loaded state: the second call must run into the
  // same error, not return early.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(errorText([&] { s->loadIfNeeded(); }),
              "PocketTTS layer-key discovery on flowlm_step: expected 24 cache outputs, found 23");
    EXPECT_FALSE(s->isLoaded());
    EXPECT_EQ(errorText([&] { s->condStep(); }),
              "Model PocketTTS cond_step model not loaded not found");
    EXPECT_EQ(errorText([&] { s->constants(); }), "Model PocketTTS constants not loaded not found");
  }
  // Once for each failed call: the model loaded before the failure was dropped and had to be
  // loaded again.
  EXPECT_EQ(logCount("Loaded cond_prefill.mlmodelc (computeUnits=all)"), 2u);

  // Bad constants fail the load the same way; a repaired pack then loads.
  pockettest::writeTransformer(root / "flowlm_step.mlmodelc", 24, 24, true);
  // Five bytes cannot hold the 32 values of bosEmbedding, so the load now fails on the constants
  // instead of the layer keys.
  FileManager::writeFile(root / "constants_bin" / "bos_emb.bin", "short");
  EXPECT_EQ(errorText([&] { s->loadIfNeeded(); }), "bos_emb");
  EXPECT_FALSE(s->isLoaded());
  pockettest::writeConstants(root);
  s->loadIfNeeded();
  EXPECT_TRUE(s->isLoaded());
  EXPECT_EQ(s->flowlmLayerKeys()->cacheKeys.size(), 24u);
}

TEST_F(PocketTtsModelStoreTest, VoicesAreReadOnceAndGettersNeedALoad) {
  // Built before any pack is on disk, because the getters are to be tried first.
  auto s = store(Lang::english2026Apr, Placement::gpu);
  EXPECT_EQ(errorText([&] { s->voiceData("alba"); }),
            "Model PocketTTS repository not loaded not found");
  EXPECT_EQ(errorText([&] { s->mimiEncoder(); }),
            "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found");
  EXPECT_FALSE(s->isMimiEncoderAvailable());
  cachedPack(Lang::english2026Apr, Placement::gpu);
  s->loadIfNeeded();
  const auto first = s->voiceData("alba");
  const auto second = s->voiceData("alba");
  EXPECT_EQ(second.cacheSnapshot->layers.size(), 6u);
  // One line for two calls: the second was answered without reading the voice again.
  EXPECT_EQ(logCount("Loaded PocketTTS voice 'alba'"), 1u);
  // english2026Apr takes no cloning backfills, so a complete cached pack loads without a single
  // request.
  EXPECT_EQ(hub_.server.requests().size(), 0u);
  EXPECT_FALSE(s->isMimiEncoderAvailable());
}

TEST_F(PocketTtsModelStoreTest, EncodersAndProjectionsPerLanguage) {
  // Placed beside the language folders, not inside one, so that english and german below can share
  // it.
  pockettest::writeMimiEncoder(repository() / "mimi_encoderv2.mlmodelc", 1024);
  std::vector<float> samples(30000, 0.25f);

  // English uses the shared encoder and never asks for a pack-local one.
  cachedPack(Lang::english2026Apr, Placement::gpu);
  auto english = store(Lang::english2026Apr, Placement::gpu);
  english->loadIfNeeded();
  EXPECT_TRUE(english->isMimiEncoderAvailable());
  english->loadMimiEncoderIfNeeded();
  EXPECT_FALSE(english->mimiEncoderIsPackLocal());
  EXPECT_EQ(english->mimiEncoder()->configuration()->computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(hub_.server.requests().size(), 0u);
  // Drops the lines written while loading, so that storeLog below holds only what cloneVoice
  // writes.
  capture_.clear();
  EXPECT_EQ(english->cloneVoice(samples).promptLength, 16);
  EXPECT_TRUE(storeLog().empty());  // english2026Apr clones silently without a projection

  // German without its own encoder on the hub: the shared one, and the 6-layer warning.
  cachedPack(Lang::german, Placement::gpu);
  auto german = store(Lang::german, Placement::gpu);
  german->loadIfNeeded();
  german->loadMimiEncoderIfNeeded();
  EXPECT_FALSE(german->mimiEncoderIsPackLocal());
  capture_.clear();
  // 16 prompt frames of 1024 values each, the width given to writeMimiEncoder above.
  EXPECT_EQ(german->cloneVoice(samples).audioPrompt.size(), 16u * 1024u);
  ASSERT_EQ(storeLog().size(), 1u);
  EXPECT_TRUE(storeLog()[0].starts_with(
      "PocketTTS live voice cloning for the german (6-layer) pack requires the pack-local "
      "mimi_encoderv3.mlmodelc"))
      << storeLog()[0];
  EXPECT_NE(storeLog()[0].find("use the 24-layer variant (german_24l)."), std::string::npos);

  // A 24-layer pack: wrong-sized projection files are ignored with a warning, right ones used.
  const auto root = cachedPack(Lang::german24L, Placement::gpu);
  pockettest::writeMimiEncoder(root / "mimi_encoderv3.mlmodelc", 1024);
  auto deep = store(Lang::german24L, Placement::gpu);
  deep->loadIfNeeded();
  EXPECT_TRUE(deep->isMimiEncoderAvailable());
  capture_.clear();
  EXPECT_FALSE(deep->speakerProjection().has_value());
  EXPECT_EQ(logCount("PocketTTS speaker projection assets missing for german_24l (need "
                     "encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in "
                     "constants_bin)."),
            1u);
  // One byte too few and one too many: only the exact size is accepted. The other file has the
  // right size, so the matrix file alone decides the outcome.
  for (std::size_t size : {131071u, 131073u}) {
    FileManager::writeFile(repository() / "encoder_recover_pinv.bin", std::string(size, '\0'));
    FileManager::writeFile(root / "constants_bin" / "speaker_proj_weight.bin",
                           std::string(131072, '\0'));
    EXPECT_FALSE(deep->speakerProjection().has_value());
    EXPECT_EQ(logCount("PocketTTS projection file encoder_recover_pinv.bin has " +
                       std::to_string(size) + " bytes, expected 131072; ignoring."),
              1u);
  }
  // The same store now accepts the file, so an earlier refusal is not remembered. 131072 bytes are
  // 32768 four-byte floats, the size checked below.
  FileManager::writeFile(repository() / "encoder_recover_pinv.bin", std::string(131072, '\0'));
  const auto projection = deep->speakerProjection();
  ASSERT_TRUE(projection.has_value());
  EXPECT_EQ(projection->targetProj.size(), 32768u);

  // Its own encoder needs no projection: the prompt keeps the encoder's values.
  deep->loadMimiEncoderIfNeeded();
  EXPECT_TRUE(deep->mimiEncoderIsPackLocal());
  const auto voice = deep->cloneVoice(samples);
  // Both projection files are in place by now, so an unchanged 0.25 shows that they were not
  // applied.
  EXPECT_FLOAT_EQ(voice.audioPrompt[5], 0.25f);
  EXPECT_EQ(logCount("Loading pack-local Mimi encoder (german_24l)..."), 1u);
}

}  // namespace
}  // namespace pocket_model_store_test
}  // namespace drovan
