/*
 * Runs the engine on small models written into a temporary pack, whose outputs are simple
 * arithmetic on their inputs, so expected values can be worked out by hand. It follows the path
 * from loading the models through prefill and per-frame steps to cache snapshots, for both the
 * fused model and the separate Mimi decoder. The engine carries a KV cache with its position and,
 * apart from that, the Mimi state with its frame count; several tests check that one survives a
 * reset of the other or a refused call. Size and type mismatches are provoked through the options
 * of the model writers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PocketTtsSmallTestModels.h"
#include "PocketTtsSmallTestPack.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallEngine.h"
#include "coreml/Float16.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace small_engine_test {
namespace {

using Engine = PocketTtsSmallEngine;
using Precision = PocketTtsSmallMimiPrecision;
using foundation::FileManager;
using Floats = std::vector<float>;

// Reduces both error types to their text so that a refusal can be compared in one line; exceptions
// of other types escape and fail the test.
std::string failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const Engine::EngineError& error) {
    return error.description();
  } catch (const PocketTTSError& error) {
    return error.message();
  }
  return "no error";
}

class PocketTtsSmallEngineTest : public ::testing::Test {
 protected:
  // Reads the constants from disk, so they must have been written to the pack first; engine() does
  // that before calling it.
  std::shared_ptr<const PocketTtsSmallConstants> constants() {
    return std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(pack_));
  }
  // Rewrites the pack at the same path on each call, so the files left on disk are those of the
  // latest call, even if that call threw.
  std::unique_ptr<Engine> engine(Precision precision,
                                 const smalltest::StateModelOptions& options = {},
                                 const smalltest::DecoderOptions& decoder = {}) {
    smalltest::writeConstants(pack_);
    smalltest::writeStateModel(pack_ / "pocket_state.mlmodelc", options);
    smalltest::writeMimiDecoder(pack_ / "mimi_decoder.mlmodelc", decoder);
    const auto models =
        PocketTtsSmallModels::load(pack_, coreml::MLComputeUnits::cpuAndNeuralEngine, precision);
    return std::make_unique<Engine>(models, constants());
  }

  foundation::TemporaryDirectory dir_;
  // Must stay declared after dir_, since members are initialised in declaration order and this
  // path is built from it.
  std::filesystem::path pack_ = dir_.path() / "pack";
};

TEST_F(PocketTtsSmallEngineTest, LoadingOpensTheFunctionsOfEachPrecision) {
  smalltest::writePack(pack_);
  const auto fused =
      PocketTtsSmallModels::load(pack_, coreml::MLComputeUnits::all, Precision::fp16Fused);
  EXPECT_EQ(fused.prefill->functionName(), "prefill");
  EXPECT_EQ(fused.generateDecode->functionName(), "generate_decode");
  // The cache state has to come from the function that runs each frame, which is generateDecode
  // here and generate when the decoder is separate.
  EXPECT_EQ(fused.stateSource, fused.generateDecode);
  EXPECT_FALSE(fused.generate || fused.mimiDecoder);
  const auto separate =
      PocketTtsSmallModels::load(pack_, coreml::MLComputeUnits::all, Precision::fp32);
  EXPECT_EQ(separate.stateSource, separate.generate);
  EXPECT_EQ(separate.generate->configuration()->computeUnits, coreml::MLComputeUnits::all);
  // The decoder stays on the CPU even though all compute units were requested.
  EXPECT_EQ(separate.mimiDecoder->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
  EXPECT_FALSE(separate.mimiDecoder->configuration()->functionName.has_value());

  // The fused function does its own decoding, so a pack without the separate decoder must still
  // load for that precision.
  FileManager::removeItem(pack_ / "mimi_decoder.mlmodelc");
  EXPECT_NO_THROW(
      PocketTtsSmallModels::load(pack_, coreml::MLComputeUnits::all, Precision::fp16Fused));
  EXPECT_EQ(failure([&] {
              PocketTtsSmallModels::load(pack_, coreml::MLComputeUnits::all, Precision::fp32);
            }),
            "mimi_decoder.mlmodelc missing in " + pack_.string() +
                " (needed for mimiPrecision .fp32; re-download the pack or use .fp16Fused)");
  FileManager::removeItem(pack_ / "pocket_state.mlmodelc");
  // The decoder is gone by now as well, so the fp32 case also shows that the state model is
  // checked first.
  for (const auto precision : PocketTtsSmallMimiPrecisions::allCases) {
    EXPECT_EQ(
        failure([&] { PocketTtsSmallModels::load(pack_, coreml::MLComputeUnits::all, precision); }),
        "pocket_state.mlmodelc missing in " + pack_.string());
  }
}

TEST_F(PocketTtsSmallEngineTest, PrefillFeedsBlocksAndFollowsTheReportedPosition) {
  for (const bool newPosition : {false, true}) {
    auto e = engine(Precision::fp16Fused, {.newPosition = newPosition});
    e->resetKVCache();
    // Zero rows must run no block; an extra prediction would disturb the count checked below.
    e->prefill({}, 0);
    Floats rows;
    for (int r = 0; r < 5; ++r) rows.insert(rows.end(), 4, static_cast<float>(r + 1));
    e->prefill(rows, 5);
    const auto snapshot = e->snapshotKVCache();
    // Blocks of 4 and 1 rows: 2 · 4 + 1; every row fed once, padding rows zero.
    EXPECT_EQ(coreml::halfToFloat(snapshot.kBuffers[0][0]), 9.0f);
    // The rows hold four values each of 1 to 5, so their sum is 4 * (1 + 2 + 3 + 4 + 5) = 60.
    EXPECT_EQ(coreml::halfToFloat(snapshot.vBuffers[0][5]), 60.0f);
    // Counting rows gives 5. When the model reports a position the engine must adopt it, and 2005
    // can come only from there.
    EXPECT_EQ(e->position(), newPosition ? 2005.0f : 5.0f);
    EXPECT_EQ(snapshot.position, e->position());
  }
}

TEST_F(PocketTtsSmallEngineTest, CapacityLimitsComeBeforeAnyPrediction) {
  auto e = engine(Precision::fp16Fused, {.newPosition = false});
  e->resetKVCache();
  // Fills 12 of the 16 slots with 48 values, four to a row, leaving room for four more rows.
  e->prefill(Floats(48, 1.0f), 12);
  const auto before = e->snapshotKVCache();
  EXPECT_EQ(failure([&] { e->prefill(Floats(20, 1.0f), 5); }),
            "PocketTTS small: conditioning (12 + 5) exceeds the 16-slot KV cache");
  // 12 + 4 just fits the cache, so it is the value count, 15 where 16 are needed, that causes this
  // refusal.
  EXPECT_EQ(failure([&] { e->prefill(Floats(15, 1.0f), 4); }),
            "PocketTTS small: conditioning holds 15 values, expected 4 rows of 4");
  // Unchanged buffers show that both refusals came before any block had been fed.
  EXPECT_EQ(e->snapshotKVCache().kBuffers, before.kBuffers);
  e->prefill(Floats(12, 1.0f), 3);
  EXPECT_EQ(e->position(), 15.0f);
  // Position 15 is the last free slot. This step uses it, and the next one is refused without
  // moving the position.
  EXPECT_NO_THROW(e->step({}, {}));
  EXPECT_EQ(failure([&] { e->step({}, {}); }),
            "PocketTTS small: KV cache exhausted at position 16");
  EXPECT_EQ(e->position(), 16.0f);
  // Nothing is added, so an empty prefill is accepted even when the cache is full.
  EXPECT_NO_THROW(e->prefill({}, 0));
}

TEST_F(PocketTtsSmallEngineTest, FusedStepsCarryPhaseConvolutionsAndMimiState) {
  for (const bool float16 : {false, true}) {
    auto e = engine(Precision::fp16Fused, {.eosAtPosition = 2.0f, .float16Outputs = float16});
    e->resetKVCache();
    // Inputs are fitted to the latent width of 3: the short first one is padded with zero and the
    // fourth value of the second is dropped. The sums are 1 + 10, 2 + 20 and 0 + 30.
    const auto first = e->step(Floats{1, 2}, Floats{10, 20, 30, 40});
    EXPECT_EQ(first.latent, (Floats{11, 22, 30}));
    // The value is the position minus eosAtPosition: 0 - 2 here, and 5 - 2 = 3 in the last step
    // below.
    EXPECT_EQ(first.eos, -2.0f);
    EXPECT_EQ(first.audio, (Floats{1, 0, 0, 0, 0, 0, 0, 0}));
    // The first four samples mark the phase as one-hot: 1, 2, 3 and then 2 again, since the window
    // is two frames and phases 2 and 3 repeat. The other samples grow by 2 and by 1 per frame,
    // which happens only if the convolution tensors and the Mimi state are handed from step to
    // step.
    const std::vector<Floats> expected{{0, 1, 0, 0, 2, 2, 1, 1},
                                       {0, 0, 1, 0, 4, 4, 2, 2},
                                       {0, 0, 0, 1, 6, 6, 3, 3},
                                       {0, 0, 1, 0, 8, 8, 4, 4}};
    for (const auto& audio : expected) EXPECT_EQ(e->step({}, {}).audio, audio);
    EXPECT_EQ(e->position(), 5.0f);
    // Puts the phase and the carried audio state back to the start but leaves the KV cache alone,
    // so the next step still runs at position 5.
    e->resetMimiState();
    EXPECT_EQ(e->mimiFrame(), 0);
    const auto again = e->step({}, {});
    EXPECT_EQ(again.audio, (Floats{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(again.eos, 3.0f);
  }
}

TEST_F(PocketTtsSmallEngineTest, SeparateDecoderRunsPerFrameOnTheCarriedTensors) {
  for (const bool float16 : {false, true}) {
    auto e = engine(Precision::fp32, {.float16Outputs = float16}, {.float16Outputs = float16});
    e->resetKVCache();
    // The samples are the one-hot phase, then the latent (1 + 0.5, 2, 3), then a carried counter.
    // The counter reads 0, 1, 2 over the three steps, so each decoder call must receive the
    // tensors returned by the one before. Empty inputs act as zeros.
    EXPECT_EQ(e->step(Floats{1, 2, 3}, Floats{0.5f, 0, 0}).audio,
              (Floats{1, 0, 0, 0, 1.5f, 2, 3, 0}));
    EXPECT_EQ(e->step({}, {}).audio, (Floats{0, 1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(e->step({}, {}).audio, (Floats{0, 0, 1, 0, 0, 0, 0, 2}));
  }
}

TEST_F(PocketTtsSmallEngineTest, OutputAndModelShapesAreChecked) {
  auto longer = engine(Precision::fp16Fused, {.audioSamples = 10});
  longer->resetKVCache();
  // Surplus samples are cut to the frame size of 8, whereas too few are an error.
  EXPECT_EQ(longer->step({}, {}).audio.size(), 8u);

  auto shorter = engine(Precision::fp16Fused, {.audioSamples = 6});
  shorter->resetKVCache();
  EXPECT_EQ(failure([&] { shorter->step({}, {}); }),
            "PocketTTS small: output 'audio' has 6 elements, expected 8");
  // The position has advanced although the step threw, because the audio length is checked only
  // after the model has run.
  EXPECT_EQ(shorter->position(), 1.0f);

  // These mismatches surface while the engine is being built, before any step is taken.
  EXPECT_EQ(failure([&] { engine(Precision::fp32, {}, {.withConvOutput = false}); }),
            "PocketTTS small: mimi_decoder input 'conv_a_out' is not a multi-array");
  EXPECT_EQ(failure([&] { engine(Precision::fp32, {}, {.latentWidth = 4}); }),
            "PocketTTS small: output 'latent' has 4 elements, expected 3");

  // Loads what the last engine() call left on disk, including its decoder with the wrong latent
  // width. That does not matter, because the check for absent models comes first.
  auto models = PocketTtsSmallModels::load(pack_, coreml::MLComputeUnits::all, Precision::fp32);
  // The set was loaded for fp32 and holds no fused function, so changing only the label must be
  // caught.
  models.mimiPrecision = Precision::fp16Fused;
  EXPECT_EQ(failure([&] { Engine(models, constants()); }),
            "PocketTTS small: the per-frame models for mimiPrecision .fp16Fused are not loaded");
  models.mimiPrecision = Precision::fp32;
  models.mimiDecoder = nullptr;
  EXPECT_EQ(failure([&] { Engine(models, constants()); }),
            "PocketTTS small: the per-frame models for mimiPrecision .fp32 are not loaded");

  // Two values per position give 15 * 2 = 30 where 16 slots need 32. The mismatch shows up when
  // the buffers are touched, not on construction.
  auto small = engine(Precision::fp16Fused, {.cachePositions = 15});
  EXPECT_EQ(failure([&] { small->resetKVCache(); }),
            "PocketTTS small: state buffer 'k_cache0' has 30 elements, expected 32");
  auto wide = engine(Precision::fp16Fused, {.float16Cache = false});
  EXPECT_EQ(failure([&] { wide->snapshotKVCache(); }),
            "PocketTTS small: state buffer 'k_cache0' is not fp16");
}

TEST_F(PocketTtsSmallEngineTest, VoicesBecomeHalfPrecisionSnapshotsOfTheWholeCache) {
  auto e = engine(Precision::fp16Fused);
  // A layer buffer holds 32 values. The first layer is exact for keys and too long for values, and
  // the second is short in both, so cutting and padding are each exercised.
  PocketTtsSmallVoice voice{
      "x", {Floats(32, 1.0f), Floats(2, 0.1f)}, {Floats(40, -2.0f), Floats(2, 3.0f)}, 16};
  const auto snapshot = e->voiceSnapshot(voice);
  EXPECT_EQ(snapshot.position, 16.0f);
  ASSERT_EQ(snapshot.kBuffers.size(), 2u);
  // 0x3C00 is 1.0 in half precision, and 0xC000 below is -2.0.
  EXPECT_EQ(snapshot.kBuffers[0], std::vector<std::uint16_t>(32, 0x3C00));
  EXPECT_EQ(snapshot.vBuffers[0], std::vector<std::uint16_t>(32, 0xC000));  // cut at 32
  // 0.1 is 1.6 * 2^-4: the exponent gives 0x2C00, and 0.6 * 1024 = 614.4 rounds to 614, or 0x266.
  EXPECT_EQ(snapshot.kBuffers[1][0], 0x2E66);  // 0.1 rounded to nearest
  // Slots beyond the supplied values are zero, so nothing stale enters the cache on restore.
  EXPECT_EQ(snapshot.kBuffers[1][2], 0);
  e->restoreKVCache(snapshot);
  EXPECT_EQ(e->position(), 16.0f);
  const auto back = e->snapshotKVCache();
  EXPECT_EQ(back.kBuffers, snapshot.kBuffers);
  EXPECT_EQ(back.vBuffers, snapshot.vBuffers);

  auto failing = voice;
  // A prompt of 16 filled the cache exactly and was accepted; 17 is the first length over the
  // limit.
  failing.promptLength = 17;
  EXPECT_EQ(failure([&] { e->voiceSnapshot(failing); }),
            "voice x prompt length 17 exceeds the KV cache");
  failing = voice;
  failing.kLayers.pop_back();
  EXPECT_EQ(failure([&] { e->voiceSnapshot(failing); }), "voice x has 1 layers, model has 2");
  auto partial = snapshot;
  // The missing second buffer is reported as one with 0 elements.
  partial.kBuffers.pop_back();
  partial.position = 3;
  EXPECT_EQ(failure([&] { e->restoreKVCache(partial); }),
            "PocketTTS small: state buffer 'k_cache1' has 0 elements, expected 32");
  // The refused snapshot asked for position 3, so the engine must not take over the position
  // before all the buffers have been accepted.
  EXPECT_EQ(e->position(), 16.0f);
}

}  // namespace
}  // namespace small_engine_test
}  // namespace drovan
