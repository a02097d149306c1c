/*
 * Runs the Kokoro synthesis chain on small scripted models written to a temporary directory, and
 * checks the samples, durations and errors that come out. A test loads the models from a
 * StageScript and runs token ids; the synthesizer then asks for its models through the fixture's
 * lookup, which records the order and can cancel the token at a chosen stage. Predicted durations
 * become whole frames, and each frame gives 600 samples. Failure tests read the recorded stages to
 * see how far a run got.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "KokoroTestModels.h"
#include "Shared/Audio/AudioWAV.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneSynthesizer.h"
#include "coreml/MLModel.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using kokorotest::StageScript;

class KokoroAneSynthesizerTest : public ::testing::Test {
 protected:
  // Writes the bundles for the script and loads those that exist. A stage the script omits has no
  // entry in the map, and the lookup then returns null for it. The map is cleared first so that no
  // model of an earlier script stays in use.
  void load(const StageScript& script = {}) {
    kokorotest::writeStageModels(dir_.path(), script);
    models_.clear();
    for (auto stage : KokoroAneStages::allCases) {
      const auto folder = dir_.path() / std::string(KokoroAneStages::bundleName(stage));
      if (std::filesystem::exists(folder)) models_[stage] = coreml::MLModel::load(folder);
    }
  }

  // The closure records the stage and, if it is the chosen one, cancels before it hands out the
  // model, so the cancellation falls between the request for a model and its prediction. It
  // captures the fixture by pointer.
  KokoroAneSynthesizer::ModelLookup lookup() {
    return [this](KokoroAneStage stage) -> std::shared_ptr<coreml::MLModel> {
      asked_.push_back(stage);
      if (cancelAt_ == stage) token_.cancel();
      auto it = models_.find(stage);
      return it == models_.end() ? nullptr : it->second;
    };
  }

  KokoroAneSynthesisResult run(const std::vector<std::int32_t>& ids,
                               const std::vector<KokoroAnePauses::Span>& pauses = {}) {
    KokoroAneSynthesizer::Input input;
    input.inputIds = ids;
    input.styleS = style_;
    input.styleTimbre = style_;
    input.pauses = pauses;
    return KokoroAneSynthesizer::synthesize(input, lookup(), token_);
  }

  // Returns a copy of the error so that the test can examine it after the catch. If nothing is
  // thrown, the failure is recorded and a dummy error returned; exceptions of other types pass
  // through.
  template <typename F>
  KokoroAneError expectError(F&& f) {
    try {
      f();
    } catch (const KokoroAneError& error) {
      return error;
    }
    ADD_FAILURE() << "no KokoroAneError";
    return KokoroAneError::downloadFailed("none");
  }

  foundation::TemporaryDirectory dir_;
  std::map<KokoroAneStage, std::shared_ptr<coreml::MLModel>> models_;
  std::vector<KokoroAneStage> asked_;
  std::optional<KokoroAneStage> cancelAt_;
  platform::CancellationToken token_;
  std::vector<float> style_ = std::vector<float>(128, 0.1f);
};

// Halves go away from zero, not to even: 2.5 gives 3. The result is then held between 1 and 2000,
// so 0.4 and -3 give 1 and 5000 gives 2000.
TEST(KokoroAneSynthesizerQuantizeTest, RoundsHalvesAwayAndClamps) {
  const std::pair<float, std::int32_t> cases[] = {
      {0.4f, 1}, {1.5f, 2}, {2.5f, 3}, {-3.0f, 1}, {2000.4f, 2000}, {5000.0f, 2000}, {7.49f, 7}};
  for (const auto& [value, frames] : cases) {
    EXPECT_EQ(KokoroAneSynthesizer::quantizeDuration(value), frames) << value;
  }
}

TEST_F(KokoroAneSynthesizerTest, RunsTheSevenStages) {
  StageScript script;
  // Rounds to 3, and the 0.2 below is raised to 1. With 2 for each id 0 the sum is 2 + 3 + 1 + 2 =
  // 8 frames, or 4800 samples.
  script.durationTable[5] = 2.5f;
  script.durationTable[6] = 0.2f;
  load(script);
  const auto result = run({0, 5, 6, 0});
  EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{2, 3, 1, 2}));
  EXPECT_EQ(result.acousticFrames, 8);
  ASSERT_EQ(result.samples.size(), 8u * 600u);
  EXPECT_FLOAT_EQ(result.samples.front(), 0.125f);
  EXPECT_EQ(result.sampleRate, 24000);
  EXPECT_EQ(result.encoderTokens, 4);
  EXPECT_EQ(result.inputIds, (std::vector<std::int32_t>{0, 5, 6, 0}));
  EXPECT_FALSE(result.usedFastVocoder);
  EXPECT_TRUE(result.phonemes.empty());
  EXPECT_GT(result.timings.tail, 0.0);
  EXPECT_EQ(result.timings.nativeSource + result.timings.decoder + result.timings.generator, 0.0);
  EXPECT_EQ(asked_.size(), 7u);
}

TEST_F(KokoroAneSynthesizerTest, PausesAdjustDurations) {
  load();
  // Token 2 (one comma) lengthened to 5 frames: durations 2, 2, 5, 2, 2.
  const std::vector<KokoroAnePauses::Span> spans = {{{2, 3}, 5, {1, 2}}};
  // Unadjusted, five tokens of 2 frames would give 10; the 13 frames of audio show that the
  // lengthened durations drive the later stages.
  const auto result = run({0, 5, 7, 5, 0}, spans);
  EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{2, 2, 5, 2, 2}));
  EXPECT_EQ(result.samples.size(), 13u * 600u);
}

TEST_F(KokoroAneSynthesizerTest, FrameCapAndNonFiniteDurations) {
  StageScript script;
  script.durationTable[9] = 998.0f;  // 2 + 998 + 998 + 2 = 2000
  script.durationTable[10] = 999.0f;
  script.durationTable[11] = std::numeric_limits<float>::quiet_NaN();
  load(script);
  EXPECT_EQ(run({0, 9, 9, 0}).acousticFrames, 2000);
  // The lookup only appends, so the stages of the passing run must go before the list is compared
  // below.
  asked_.clear();
  // One frame over the cap: 2 + 998 + 999 + 2 = 2001. The run stops once the durations are known,
  // before a third model is requested.
  auto error = expectError([&] { run({0, 9, 10, 0}); });
  EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::acousticFramesExceedCap);
  EXPECT_EQ(error.payload(), "2001");
  EXPECT_EQ(asked_,
            (std::vector<KokoroAneStage>{KokoroAneStage::albert, KokoroAneStage::postAlbert}));
  error = expectError([&] { run({0, 5, 11, 0}); });
  EXPECT_EQ(error.description(),
            KokoroAneError::nonFiniteModelOutput("postAlbert", "duration").description());
}

TEST_F(KokoroAneSynthesizerTest, StyleLengthsAreCheckedFirst) {
  load();
  KokoroAneSynthesizer::Input input;
  const std::vector<std::int32_t> ids = {0, 5, 0};
  const std::vector<float> shortStyle(127), longStyle(129);
  input.inputIds = ids;
  input.styleS = shortStyle;
  input.styleTimbre = longStyle;
  // Both styles are wrong here, and style_s is reported first; style_timbre shows up only after
  // the first is corrected.
  const auto error =
      expectError([&] { KokoroAneSynthesizer::synthesize(input, lookup(), token_); });
  EXPECT_EQ(error.payload(), "style_s must be length 128, got 127");
  input.styleS = style_;
  EXPECT_EQ(
      expectError([&] { KokoroAneSynthesizer::synthesize(input, lookup(), token_); }).payload(),
      "style_timbre must be length 128, got 129");
  EXPECT_TRUE(asked_.empty());
}

TEST_F(KokoroAneSynthesizerTest, MissingModelsOutputsAndFailedPredictions) {
  StageScript script;
  script.omitted = {KokoroAneStage::prosody};
  script.vocoderOutput = "features";
  load(script);
  auto error = expectError([&] { run({0, 5, 0}); });
  EXPECT_EQ(error.description(),
            "KokoroAne model 'KokoroProsody_v2.mlmodelc' not loaded. Call initialize() first.");
  // Prosody is the fourth stage asked for, and its absence ends the run there, so the misnamed
  // vocoder output is not reached until the next load.
  EXPECT_EQ(asked_.size(), 4u);

  load(StageScript{.vocoderOutput = "features"});
  error = expectError([&] { run({0, 5, 0}); });
  EXPECT_EQ(error.description(),
            "KokoroAne stage 'vocoder' returned unexpected shape (expected MLMultiArray for "
            "'x_pre', got nil).");

  load();
  // An id past the duration table makes the gather fail inside the model.
  error = expectError([&] { run({0, 500, 0}); });
  EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::predictionFailed);
  EXPECT_EQ(error.payload(), "postAlbert");
}

TEST_F(KokoroAneSynthesizerTest, CancellationIsNeverAPredictionFailure) {
  load();
  token_.cancel();
  EXPECT_THROW(run({0, 5, 0}), platform::CancellationError);
  EXPECT_TRUE(asked_.empty());
  for (auto stage : KokoroAneStages::allCases) {
    // Each round needs a new token, because the one before was cancelled.
    token_ = platform::CancellationToken();
    asked_.clear();
    cancelAt_ = stage;
    try {
      run({0, 5, 0});
      ADD_FAILURE() << KokoroAneStages::rawValue(stage);
    } catch (const KokoroAneError& error) {
      // Caught ahead of platform::Error, so a cancellation wrapped as a failed prediction is
      // reported as a test failure.
      ADD_FAILURE() << error.description();
    } catch (const platform::Error& error) {
      EXPECT_TRUE(error.isCancellation()) << error.description();
    }
    // No stage after the cancelled one may be asked for; this also covers the last stage, which
    // has none after it to notice.
    EXPECT_EQ(asked_.back(), stage);
  }
}

TEST_F(KokoroAneSynthesizerTest, NanAudioIsPassedOnAndWrittenWithoutUndefinedConversion) {
  load(StageScript{.audioScale = std::numeric_limits<float>::quiet_NaN()});
  const auto result = run({0, 5, 0});
  ASSERT_EQ(result.samples.size(), 6u * 600u);
  EXPECT_TRUE(std::isnan(result.samples[0]));
  const auto wav = AudioWAV::data(result.samples, 24000, false);
  // A 44-byte header, then two bytes per sample; the first sample is 0x7FFF, or 32767, stored low
  // byte first.
  ASSERT_EQ(wav.size(), 44u + 2u * result.samples.size());
  // The writer's limit sends NaN to full scale.
  EXPECT_EQ(wav[44], 0xFF);
  EXPECT_EQ(wav[45], 0x7F);
}

}  // namespace
}  // namespace drovan
