#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "KokoroTestModels.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneMultiArray.h"
#include "TTS/Kokoro/KokoroAneV3Error.h"
#include "TTS/Kokoro/KokoroAneV3Pipeline.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "platform/Error.h"

namespace drovan {
namespace {

using kokorotest::V3Script;
using Units = KokoroAneComputeUnits;
namespace fs = std::filesystem;

class KokoroAneV3PipelineTest : public ::testing::Test {
 protected:
  // Writing does not clear the folder first. A test that builds again with a different script
  // removes the folder beforehand, or buckets of the earlier script could still be listed.
  std::unique_ptr<KokoroAneV3Pipeline> build(const V3Script& script = {},
                                             Units units = Units::aneTailGpu()) {
    kokorotest::writeV3Models(dir_.path(), script);
    return std::make_unique<KokoroAneV3Pipeline>(dir_.path() / "base", dir_.path() / "fast",
                                                 dir_.path() / "decoder", units);
  }
  // Holds the pipeline's lock for the whole prediction. The result is returned by value, so it can
  // be used after the lock is released and the pipeline is gone.
  static KokoroAneV3Pipeline::Result run(const KokoroAneV3Pipeline& pipeline,
                                         std::vector<std::int32_t> ids,
                                         std::vector<KokoroAnePauses::Span> pauses = {}) {
    const std::vector<float> style(256, 0.1f);
    std::lock_guard hold(pipeline.lock());
    return pipeline.run(ids, style, pauses, 1.0f);
  }
  static std::set<std::string> keys(const KokoroAneV3Pipeline::Result& result) {
    std::set<std::string> names;
    for (const auto& [key, ms] : result.timings) names.insert(key);
    return names;
  }
  // Turns the expected error into its message, so a test can compare plain strings. Only
  // KokoroAneV3Error is caught; another type, such as KokoroAneError for the frame cap, needs its
  // own try block.
  template <typename F>
  static std::string v3Error(F&& f) {
    try {
      f();
    } catch (const KokoroAneV3Error& error) {
      return error.message();
    }
    return "no error";
  }
  foundation::TemporaryDirectory dir_;
};

TEST_F(KokoroAneV3PipelineTest, FastAndStaticPathsProduceSixHundredSamplesPerFrame) {
  const auto fast = build();
  EXPECT_EQ(fast->albertBuckets(), (std::vector<std::int64_t>{4, 8}));
  EXPECT_EQ(fast->decoderBuckets(), (std::vector<std::int64_t>{16, 64}));
  // Three ids fit bucket 4; 2 frames each.
  auto result = run(*fast, {0, 5, 0});
  EXPECT_TRUE(result.usedFastVocoder);
  EXPECT_EQ(result.acousticFrames, 6);
  EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{2, 2, 2}));
  ASSERT_EQ(result.samples.size(), 3600u);
  // The two chains end in different constants, 0.1 here and 0.125 on the static path, so the
  // samples also tell which one ran. 0.1 has no exact binary form and gets a tolerance; 0.125 is
  // exact even in half precision.
  EXPECT_NEAR(result.samples.front(), 0.1f, 1e-3f);
  EXPECT_NEAR(result.samples.back(), 0.1f, 1e-3f);
  // Timings carry one key per model or step that ran, with the bucket as suffix. Three ids go to
  // Albert_4 and their 6 frames to Decoder_16, the smallest buckets that hold them.
  EXPECT_EQ(keys(result), (std::set<std::string>{"Albert_4", "PostAlbert", "Alignment", "Prosody",
                                                 "NativeSource", "Decoder_16", "SourceGenerator"}));
  // T equal to a bucket uses it; above every bucket the general model runs unpadded.
  EXPECT_TRUE(keys(run(*fast, {1, 2, 3, 4, 5, 6, 7, 8})).contains("Albert_8"));
  EXPECT_TRUE(keys(run(*fast, {1, 2, 3, 4, 5, 6, 7, 8, 9})).contains("Albert"));

  // A tail off the GPU never installs the fast path.
  fs::remove_all(dir_.path());
  const auto slow = build({}, Units::aneTailCpu());
  EXPECT_FALSE(slow->hasFastPath());
  EXPECT_TRUE(slow->decoderBuckets().empty());
  result = run(*slow, {0, 5, 0});
  EXPECT_FALSE(result.usedFastVocoder);
  ASSERT_EQ(result.samples.size(), 3600u);
  EXPECT_FLOAT_EQ(result.samples[1234], 0.125f);
  EXPECT_EQ(keys(result), (std::set<std::string>{"Albert_4", "PostAlbert", "Alignment", "Prosody",
                                                 "Noise", "Vocoder", "Tail"}));
}

TEST_F(KokoroAneV3PipelineTest, ACancelledRunPredictsNothingAndThePipelineStaysUsable) {
  const auto pipeline = build();
  platform::CancellationToken token;
  // Cancelled before the call, so run() has to notice the token by itself. The second run on the
  // same pipeline then shows that the early exit left nothing locked or half set.
  token.cancel();
  const std::vector<std::int32_t> ids{1, 2, 3};
  const std::vector<float> style(256, 0.1f);
  try {
    pipeline->run(ids, style, {}, 1.0f, token);
    ADD_FAILURE() << "a cancelled run went on";
  } catch (const platform::Error& error) {
    EXPECT_TRUE(error.isCancellation());
  }
  EXPECT_EQ(run(*pipeline, ids).samples.size(), 3600u);
}

TEST_F(KokoroAneV3PipelineTest, FramesBeyondEveryDecoderBucketTakeTheStaticPath) {
  V3Script script;
  // The table is indexed by token id, so each id 9 asks for 40 frames. The total of 120 exceeds
  // the largest decoder bucket, and 120 × 600 gives the 72000 samples expected below.
  script.durationTable[9] = 40.0f;  // 3 × 40 frames > 64
  const auto pipeline = build(script);
  const auto result = run(*pipeline, {9, 9, 9});
  EXPECT_FALSE(result.usedFastVocoder);
  EXPECT_EQ(result.acousticFrames, 120);
  EXPECT_EQ(result.samples.size(), 72000u);
  EXPECT_FALSE(result.timings.contains("NativeSource"));
}

TEST_F(KokoroAneV3PipelineTest, SourceGeneratorLayoutsWeightsAndOutputs) {
  struct Case {
    V3Script::Layout layout;
    V3Script::Weights weights;
    bool float32;
    std::string output;
    bool tail;
    float sample;
  };
  using L = V3Script::Layout;
  using W = V3Script::Weights;
  // An output called "audio" or "waveform" is taken as the finished samples. "x_pre" is an
  // intermediate that goes through the Tail model first, hence the extra timing key and the
  // different constant, 0.025.
  const Case cases[] = {
      {L::features, W::none, false, "audio", false, 0.1f},
      {L::refS, W::lastAxis, false, "audio", false, 0.1f},
      {L::refS, W::middleAxis, true, "waveform", false, 0.1f},
      {L::features, W::lastAxis, true, "x_pre", true, 0.025f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    fs::remove_all(dir_.path());
    V3Script script;
    script.layout = c.layout;
    script.weights = c.weights;
    script.generatorTakesFloat32 = c.float32;
    script.generatorOutput = c.output;
    // The temporary pipeline lives until the end of this full expression, which is long enough for
    // run() to finish and return its own copy of the samples.
    const auto result = run(*build(script), {3, 4, 5});
    EXPECT_TRUE(result.usedFastVocoder);
    ASSERT_EQ(result.samples.size(), 3600u);
    EXPECT_NEAR(result.samples[100], c.sample, 1e-3f);
    EXPECT_EQ(result.timings.contains("Tail"), c.tail);
  }
  V3Script script;
  script.generatorOutput = "other";
  fs::remove_all(dir_.path());
  // With none of the three known outputs present, the error names the last alternative, "x_pre",
  // and not the unknown output that was found.
  EXPECT_EQ(v3Error([&] { run(*build(script), {3, 4, 5}); }), "x_pre");
}

TEST_F(KokoroAneV3PipelineTest, DurationsAreRoundedCheckedAndCapped) {
  V3Script script;
  // Values are rounded half away from zero and then raised to at least 1: 0.4 rounds to 0 and
  // becomes 1, 1.5 gives 2, 2.5 gives 3 (rounding to even would give 2), and -0.0 counts as zero,
  // so it becomes 1 too.
  script.durationTable[1] = 0.4f;
  script.durationTable[2] = 1.5f;
  script.durationTable[3] = 2.5f;
  script.durationTable[4] = -0.0f;
  script.durationTable[5] = -0.01f;
  script.durationTable[6] = 2000.5f;
  script.durationTable[7] = std::numeric_limits<float>::quiet_NaN();
  script.durationTable[8] = 2000.0f;
  script.durationTable[10] = 1000.0f;
  script.durationTable[11] = 1001.0f;
  const auto pipeline = build(script, Units::aneTailCpu());
  EXPECT_EQ(run(*pipeline, {1, 2, 3, 4}).predictedDurations,
            (std::vector<std::int32_t>{1, 2, 3, 1}));
  // The range check cannot rely on the rounded value alone: -0.01 would round to zero and pass,
  // yet it is refused. NaN and 2000.5 fail with the same message, before a total is considered.
  for (std::int32_t bad : {5, 6, 7}) {
    EXPECT_EQ(v3Error([&] { run(*pipeline, {1, bad}); }), "Invalid predicted durations");
  }
  // The cap applies to the sum and is inclusive. 1000 + 1000 passes, while 1000 + 1001 is refused
  // with a KokoroAneError, a different type from the one for a single bad duration.
  EXPECT_EQ(run(*pipeline, {10, 10}).acousticFrames, 2000);
  try {
    run(*pipeline, {10, 11});
    ADD_FAILURE() << "2001 frames accepted";
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::acousticFramesExceedCap);
    EXPECT_NE(error.description().find("T_a=2001 frames > MAX_FRAMES=2000"), std::string::npos);
  }
  // One id with duration 0.4 becomes a single frame, one below the minimum.
  EXPECT_EQ(v3Error([&] { run(*pipeline, {1}); }), "Expected at least 2 acoustic frames");
}

TEST_F(KokoroAneV3PipelineTest, ModelOutputsShorterThanTheChainNeedsAreRefused) {
  struct Case {
    void (*set)(V3Script&);
    std::vector<std::int32_t> ids;
    std::string message;
  };
  // The lambdas capture nothing, so they convert to plain function pointers. Each changes one
  // setting of a default script, so the message can be traced to that setting.
  const Case cases[] = {
      {[](V3Script& s) { s.shortBertDur = true; }, {1, 2, 3}, "Invalid bert_dur output"},
      {[](V3Script& s) { s.shortDuration = true; }, {1, 2, 3}, "Invalid predicted durations"},
      {[](V3Script& s) { s.shortF0 = true; }, {1, 2, 3}, "Invalid F0 output"},
      {[](V3Script& s) { s.weights = V3Script::Weights::rankOne; },
       {1, 2, 3},
       "Invalid weights_x10 input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove_all(dir_.path());
    V3Script script;
    c.set(script);
    const auto pipeline = build(script);
    EXPECT_EQ(v3Error([&] { run(*pipeline, c.ids); }), c.message);
    // The static path reads the same outputs.
    if (!script.shortBertDur && script.weights == V3Script::Weights::none) {
      fs::remove_all(dir_.path());
      EXPECT_EQ(v3Error([&] { run(*build(script, Units::aneTailCpu()), c.ids); }), c.message);
    }
  }
}

TEST_F(KokoroAneV3PipelineTest, ConstructionNeedsBucketsAndEveryModel) {
  V3Script script;
  script.albertBuckets = {};
  EXPECT_EQ(v3Error([&] { build(script); }), "Static buckets");
  // The first build wrote decoder buckets even though its constructor threw. Left in place, they
  // would be found by the next build and hide the empty decoderBuckets case.
  fs::remove_all(dir_.path());
  script = {};
  script.decoderBuckets = {};
  EXPECT_EQ(v3Error([&] { build(script); }), "Static buckets");
  // Decoder buckets matter only for the fast path, so the same models are enough once the tail
  // runs on the CPU.
  EXPECT_NO_THROW(build(script, Units::aneTailCpu()));
  fs::remove_all(dir_.path());
  kokorotest::writeV3Models(dir_.path());
  fs::remove_all(dir_.path() / "base" / "KokoroProsody_v2.mlmodelc");
  // Constructed directly because build() would write the removed model again. The message is the
  // model's name without its extension.
  EXPECT_EQ(v3Error([&] {
              KokoroAneV3Pipeline(dir_.path() / "base", dir_.path() / "fast",
                                  dir_.path() / "decoder", Units::aneTailGpu());
            }),
            "KokoroProsody_v2");
}

TEST_F(KokoroAneV3PipelineTest, BucketListingKeepsNumberedModelsOnce) {
  const auto folder = dir_.path();
  // Bucket 64 exists in both forms and is listed once, and "+32" parses as 32. An empty suffix,
  // "x1", the trailing "-" in "7-", the .bin extension and the other prefix are all passed over.
  // The result is in numeric order, so 8 comes before 32.
  for (const char* name :
       {"KokoroAlbert_64.mlmodelc", "KokoroAlbert_64.mlpackage", "KokoroAlbert_8.mlpackage",
        "KokoroAlbert_.mlmodelc", "KokoroAlbert_x1.mlmodelc", "KokoroAlbert_16.bin",
        "KokoroAlbert_+32.mlmodelc", "KokoroDecoderPre_5.mlmodelc", "KokoroAlbert_7-.mlmodelc"}) {
    foundation::FileManager::createDirectory(folder / name);
  }
  EXPECT_EQ(KokoroAneV3Pipeline::bucketSizes(folder, "KokoroAlbert_"),
            (std::vector<std::int64_t>{8, 32, 64}));
  EXPECT_ANY_THROW(KokoroAneV3Pipeline::bucketSizes(folder / "absent", "KokoroAlbert_"));
}

TEST_F(KokoroAneV3PipelineTest, PackagesAreCompiledThroughAStagedRename) {
  const auto folder = dir_.path() / "models";
  const auto sources = dir_.path() / "sources";
  kokorotest::writeMarkedBundle(sources / "Compiled.mlmodelc", false);
  foundation::FileManager::createDirectory(folder / "Model.mlpackage");
  // A compiled folder without "coremldata.bin" is stale: removed and compiled again.
  foundation::FileManager::createDirectory(folder / "Model.mlmodelc");
  int compiles = 0;
  auto previous = KokoroAneV3Pipeline::setCompilerForTesting([&](const fs::path& package) {
    ++compiles;
    EXPECT_EQ(package, folder / "Model.mlpackage");
    const auto temporary = dir_.path() / ("compiled-" + std::to_string(compiles));
    fs::copy(sources / "Compiled.mlmodelc", temporary, fs::copy_options::recursive);
    return temporary;
  });
  const auto units = coreml::MLComputeUnits::cpuAndNeuralEngine;
  auto model = KokoroAneV3Pipeline::loadModel("Model", folder, units, false);
  ASSERT_TRUE(model);
  EXPECT_EQ(compiles, 1);
  EXPECT_TRUE(fs::exists(folder / "Model.mlmodelc" / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(dir_.path() / "compiled-1"));
  // Exactly two entries may remain. A staging folder left beside the model after the rename would
  // show up here as a third name.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"Model.mlmodelc", "Model.mlpackage"}));
  // Later loads reuse the compiled form.
  EXPECT_TRUE(KokoroAneV3Pipeline::loadModel("Model", folder, units, false));
  EXPECT_EQ(compiles, 1);
  // A compiled folder that does not load is compiled again when a package exists.
  foundation::FileManager::writeFile(folder / "Model.mlmodelc" / "model.mil", "broken");
  EXPECT_TRUE(KokoroAneV3Pipeline::loadModel("Model", folder, units, false));
  EXPECT_EQ(compiles, 2);
  // No package and no compiled folder: the file name is missing.
  fs::remove_all(folder / "Model.mlpackage");
  fs::remove_all(folder / "Model.mlmodelc");
  EXPECT_EQ(v3Error([&] { KokoroAneV3Pipeline::loadModel("Model", folder, units, false); }),
            "Model");
  // A failing compile passes through and leaves nothing behind.
  foundation::FileManager::createDirectory(folder / "Model.mlpackage");
  KokoroAneV3Pipeline::setCompilerForTesting(
      [](const fs::path&) -> fs::path { throw std::runtime_error("compiler failed"); });
  // The exception keeps its own type instead of being wrapped in a KokoroAneV3Error, and no
  // Model.mlmodelc may exist that a later load would take for a finished one.
  EXPECT_THROW(KokoroAneV3Pipeline::loadModel("Model", folder, units, false), std::runtime_error);
  EXPECT_FALSE(fs::exists(folder / "Model.mlmodelc"));
  KokoroAneV3Pipeline::setCompilerForTesting(std::move(previous));
}

TEST_F(KokoroAneV3PipelineTest, ResizeCropsAndPadsTheLastAxis) {
  const std::vector<float> values{1, 2, 3, 4, 5, 6};
  const auto rows = KokoroAneMultiArray::makeFloat16Array({1, 2, 3}, values);
  // Resizing works on each row, not on the flat buffer. Widening 3 to 4 puts a zero after 3 and
  // another after 6, and cutting to 2 drops the 3 and the 6.
  auto padded = KokoroAneV3Pipeline::resizeLastAxis(*rows, 4);
  EXPECT_EQ(padded->shape(), (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_EQ(padded->toFloats(), (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0}));
  auto cropped = KokoroAneV3Pipeline::resizeLastAxis(*rows, 2);
  EXPECT_EQ(cropped->toFloats(), (std::vector<float>{1, 2, 4, 5}));
  const auto flat = KokoroAneMultiArray::makeFloat32Array({1, 6}, values);
  const auto wide = KokoroAneMultiArray::makeFloat16Array({2, 3}, values);
  const auto line = KokoroAneMultiArray::makeFloat16Array({6}, values);
  // These arrays have rank 2 or 1 where the accepted one has rank 3, and flat is float32 as well.
  // All hold the same six values, so only shape and type can cause the refusal.
  for (const auto* bad : {flat.get(), wide.get(), line.get()}) {
    EXPECT_EQ(v3Error([&] { KokoroAneV3Pipeline::resizeLastAxis(*bad, 3); }),
              "Invalid resize shape");
  }
  // The target width must be positive, so zero is refused rather than giving an empty array.
  EXPECT_EQ(v3Error([&] { KokoroAneV3Pipeline::resizeLastAxis(*rows, 0); }),
            "Invalid resize shape");
}

}  // namespace
}  // namespace drovan
