#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ASR/Streaming/Unified/UnifiedAsrManager.h"
#include "ASR/Streaming/Unified/UnifiedBatchLayout.h"
#include "ASR/Types/ASRError.h"
#include "StreamingTestSupport.h"
#include "asrmodels/TinyStreamingModels.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace {
namespace offline_unified_test {

using streamingtest::audio;
using streamingtest::HeldPredictor;
using streamingtest::monoBuffer;
using streamingtest::RecordingPredictor;

TEST(UnifiedBatchLayoutTest, WindowsOfTheFactoryGeometry) {
  const UnifiedBatchLayout layout{UnifiedConfig::parakeetEnglish(13, 13)};
  EXPECT_EQ(layout.windowSamples(), 239360);
  EXPECT_EQ(layout.overlapSamples(), 32000);
  EXPECT_EQ(layout.strideSamples(), 207360);
  EXPECT_EQ(layout.modelInputSamples(), 240000);
  const std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> cases = {
      {0, {}},
      {1, {0}},
      {239360, {0}},
      {239361, {0, 207360}},
      {446720, {0, 207360}},
      {446721, {0, 207360, 414720}},
  };
  for (const auto& [total, starts] : cases) EXPECT_EQ(layout.windowStarts(total), starts) << total;
  // Short windows: the overlap is at most half a window.
  const UnifiedBatchLayout slow{UnifiedConfig::make(70, 13, 13, 100, 80, 128, 2, 640, std::nullopt,
                                                    10, true,
                                                    UnifiedModelFamily::parakeetEnglish())};
  EXPECT_EQ(slow.windowSamples(), 1440);
  EXPECT_EQ(slow.overlapSamples(), 160);
}

// Window frame f says token f % 161, so the same token is said one stream frame later by the
// second window (stride 162 frames) than by the first: the merge aligns them and, with seam
// bounds, takes the later window's timing away from the seam.
class UnifiedAsrManagerTest : public ::testing::Test {
 protected:
  static void writeModels(const std::filesystem::path& folder, const UnifiedConfig& config,
                          test_support::asrmodels::UnifiedModelOptions options = {}) {
    const std::string decoder = config.family.decoderFile();
    options.prefix = decoder.substr(0, decoder.size() - std::string("_decoder.mlmodelc").size());
    options.encoderFile = config.family.offlineEncoderFile(UnifiedEncoderPrecision::int8);
    options.melFrames = 1501;
    options.promptInput = config.family.promptId().has_value();
    options.decoder.blankIdx = static_cast<int>(config.blankIdx);
    if (options.decoder.script.first.empty()) {
      options.decoder.script.period = 161;
      for (int f = 0; f < 161; ++f) options.decoder.script.first[f] = f;
    }
    test_support::asrmodels::writeUnifiedModelFolder(folder, options);
  }

  std::unique_ptr<UnifiedAsrManager> loaded(
      UnifiedConfig config = UnifiedConfig::parakeetEnglish(13, 13),
      test_support::asrmodels::UnifiedModelOptions options = {}) {
    const auto folder = dir.path() / ("models" + std::to_string(++folders));
    writeModels(folder, config, std::move(options));
    auto manager =
        std::make_unique<UnifiedAsrManager>(nullptr, config, UnifiedEncoderPrecision::int8);
    manager->setModelPredictor(predictor);
    manager->loadModels(folder);
    return manager;
  }

  int encoderCalls() const {
    return static_cast<int>(
        std::count(predictor->roles.begin(), predictor->roles.end(), "encoder"));
  }
  // Element 0 of an input of every encoder prediction.
  std::vector<double> encoderInputs(const std::string& name) const {
    std::vector<double> values;
    for (std::size_t i = 0; i < predictor->roles.size(); ++i) {
      if (predictor->roles[i] == "encoder") values.push_back(predictor->firstInputs[i].at(name));
    }
    return values;
  }

  static int frameOf(const TokenTiming& timing) {
    return static_cast<int>(std::lround(timing.startTime / 0.08));
  }

  std::shared_ptr<RecordingPredictor> predictor = std::make_shared<RecordingPredictor>();
  foundation::TemporaryDirectory dir;
  int folders = 0;
};

TEST_F(UnifiedAsrManagerTest, OneWindowUpToItsLengthThenTwo) {
  auto manager = loaded();
  const auto one = manager->transcribeWithTimings(audio(239360));
  EXPECT_EQ(encoderCalls(), 1);
  EXPECT_EQ(encoderInputs("mel_length"), std::vector<double>{1496});
  ASSERT_EQ(one.tokenTimings.size(), 187u);
  EXPECT_EQ(frameOf(one.tokenTimings.back()), 186);
  EXPECT_EQ(one.tokenTimings.back().tokenId, 186 % 161);
  EXPECT_DOUBLE_EQ(one.tokenTimings.back().endTime, 14.96);
  EXPECT_TRUE(one.text.starts_with("w0 w1 w2 ")) << one.text;

  // One sample more: a second window at 207 360 of 32 001 samples, padded to 15 s; only its
  // 25 real frames (162…186) are decoded. They say the first window's last 25 tokens one frame
  // later; after the last aligned token the merge follows the later window, which has no w25.
  predictor->roles.clear();
  predictor->firstInputs.clear();
  const auto two = manager->transcribeWithTimings(audio(239361));
  EXPECT_EQ(encoderCalls(), 2);
  EXPECT_EQ(encoderInputs("mel_length"), (std::vector<double>{1496, 200}));
  ASSERT_FALSE(two.tokenTimings.empty());
  EXPECT_EQ(frameOf(two.tokenTimings.back()), 186);
  ASSERT_TRUE(one.text.ends_with(" w24 w25"));
  EXPECT_EQ(two.text, one.text.substr(0, one.text.size() - 4));
}

TEST_F(UnifiedAsrManagerTest, SecondWindowCarriesStreamFramesAndSeamBoundsChooseTimings) {
  // Two full windows, the second from frame 162 on. Token 10 is said on frame 171 by the first
  // window and 172 by the second: with seam bounds the second's timing is taken (it is more
  // than 5 frames from its decoding start); token 3 (frames 164 and 165) keeps the first's.
  std::map<bool, std::vector<TokenTiming>> timings;
  for (const bool seam : {true, false}) {
    auto config = UnifiedConfig::parakeetEnglish(13, 13);
    config.seamTimingRealignment = seam;
    auto result = loaded(config)->transcribeWithTimings(audio(446720));
    timings[seam] = result.tokenTimings;
  }
  const auto frameOfToken = [](const std::vector<TokenTiming>& list, int id, int after) {
    for (const auto& t : list) {
      if (t.tokenId == id && frameOf(t) > after) return frameOf(t);
    }
    return -1;
  };
  EXPECT_EQ(frameOfToken(timings[true], 10, 100), 172);
  EXPECT_EQ(frameOfToken(timings[false], 10, 100), 171);
  EXPECT_EQ(frameOfToken(timings[true], 3, 100), 164);
  EXPECT_EQ(frameOfToken(timings[false], 3, 100), 164);
  // The second window's own tokens continue the first's timeline up to the end.
  for (const bool seam : {true, false}) {
    ASSERT_FALSE(timings[seam].empty());
    EXPECT_EQ(frameOf(timings[seam].back()), 348);
    EXPECT_EQ(timings[seam].back().tokenId, (348 - 162) % 161);
  }
}

TEST_F(UnifiedAsrManagerTest, TextConfidenceAndEmptyInput) {
  test_support::asrmodels::UnifiedModelOptions options;
  // 1030 has no piece: no text, no timing, but it counts in the confidence.
  options.decoder.script.first = {{0, 600}, {1, 1030}, {2, 800}};
  auto manager = loaded(UnifiedConfig::parakeetEnglish(13, 13), options);
  const auto result = manager->transcribeDetailed(audio(16000));
  EXPECT_EQ(result.text, "w600 w800");
  ASSERT_TRUE(result.tokenTimings);
  ASSERT_EQ(result.tokenTimings->size(), 2u);
  EXPECT_EQ(frameOf((*result.tokenTimings)[1]), 2);
  EXPECT_NEAR(result.confidence, (0.6 + 1.03 + 0.8) / 3, 1e-5);
  EXPECT_DOUBLE_EQ(result.duration, 1.0);
  EXPECT_FALSE(result.ctcDetectedTerms || result.ctcAppliedTerms || result.ctcReplacements);

  predictor->roles.clear();
  const auto empty = manager->transcribeDetailed({});
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.tokenTimings && empty.tokenTimings->empty());
  EXPECT_FLOAT_EQ(empty.confidence, 0.1f);
  EXPECT_DOUBLE_EQ(empty.duration, 0.0);
  EXPECT_TRUE(predictor->roles.empty());
}

TEST_F(UnifiedAsrManagerTest, PromptFloat16AndCheckedLength) {
  auto german = UnifiedConfig::parakeetEnglish(13, 13);
  german.family = UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::mt);
  german.blankIdx = german.family.blankIdx();
  auto manager = loaded(german);
  EXPECT_EQ(manager->displayName(), "Nemotron Unified ASR 0.6B (mt) (offline 15s batch)");
  EXPECT_EQ(manager->transcribe(audio(3200)), "w0 w1 w2");
  EXPECT_EQ(encoderInputs("prompt_id"), std::vector<double>{102});

  test_support::asrmodels::UnifiedModelOptions half;
  half.float16Encoder = true;
  EXPECT_EQ(loaded(UnifiedConfig::parakeetEnglish(13, 13), half)->transcribe(audio(3200)),
            "w0 w1 w2");
  test_support::asrmodels::UnifiedModelOptions floatLength;
  floatLength.floatEncoderLength = true;
  EXPECT_THROW(loaded(UnifiedConfig::parakeetEnglish(13, 13), floatLength)->transcribe(audio(3200)),
               ASRError);
}

TEST_F(UnifiedAsrManagerTest, FinishTranscribesWhatWasBufferedWhenItStarted) {
  UnifiedAsrManager unloaded(nullptr, UnifiedConfig::parakeetEnglish(13, 13),
                             UnifiedEncoderPrecision::int8);
  unloaded.appendAudio(*monoBuffer(audio(3200)));
  EXPECT_THROW(unloaded.finish(), ASRError);
  EXPECT_EQ(unloaded.bufferedSampleCount(), 3200u);
  unloaded.processBufferedAudio();  // never decodes, never fails

  // The first encoder prediction of finish() is held until the test lets it go; audio appended
  // from another thread meanwhile is queued at once and kept for the next finish().
  auto gate = std::make_shared<HeldPredictor>("encoder");
  predictor = gate;
  auto manager = loaded();
  std::vector<std::string> partials;
  manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
  manager->appendAudio(*monoBuffer(audio(3200)));  // frames 0…2
  std::string first;
  std::thread finisher([&] { first = manager->finish(); });
  EXPECT_TRUE(gate->waitUntilHeld());
  std::thread appender([&] { manager->appendAudio(*monoBuffer(audio(6400))); });  // frames 0…4
  appender.join();
  gate->release();
  finisher.join();
  EXPECT_TRUE(gate->wasReleased());
  EXPECT_EQ(first, "w0 w1 w2");
  EXPECT_EQ(manager->bufferedSampleCount(), 6400u);
  EXPECT_EQ(manager->getPartialTranscript(), "w0 w1 w2");
  EXPECT_EQ(manager->finish(), "w0 w1 w2 w3 w4");
  EXPECT_EQ(manager->bufferedSampleCount(), 0u);
  // Nothing left: the empty text, still told to the callback.
  EXPECT_EQ(manager->finish(), "");
  EXPECT_EQ(partials, (std::vector<std::string>{"w0 w1 w2", "w0 w1 w2 w3 w4", ""}));

  manager->appendAudio(*monoBuffer(audio(3200)));
  manager->reset();
  EXPECT_EQ(manager->bufferedSampleCount(), 0u);
  EXPECT_EQ(manager->getPartialTranscript(), "");
  manager->cleanup();
  EXPECT_THROW(manager->transcribe(audio(3200)), ASRError);
}

// Recognizers opened on one loaded model share it; releasing one leaves the other's.
TEST_F(UnifiedAsrManagerTest, RecognizersShareOneLoadOfTheirModels) {
  auto first = loaded();
  UnifiedAsrManager second(nullptr, UnifiedConfig::parakeetEnglish(13, 13),
                           UnifiedEncoderPrecision::int8);
  EXPECT_EQ(second.models(), nullptr);
  EXPECT_THROW(second.loadFromShared(nullptr), ASRError);
  second.loadFromShared(first->models());
  EXPECT_EQ(second.models(), first->models());
  const auto expected = first->transcribeWithTimings(audio(3200));
  first->cleanup();
  const auto shared = second.transcribeWithTimings(audio(3200));
  EXPECT_EQ(shared.text, "w0 w1 w2");
  EXPECT_EQ(shared.text, expected.text);
  EXPECT_EQ(shared.tokenTimings, expected.tokenTimings);
}

TEST_F(UnifiedAsrManagerTest, DownloadsTheOfflineVariantFromTheHub) {
  testsupport::LoopbackHub hub;
  const auto remote = dir.path() / "remote";
  writeModels(remote, UnifiedConfig::parakeetEnglish(13, 13));
  std::ofstream(remote / "metadata.json") << "{}";
  hub.serveFolder(std::string(Repo(Repo::parakeetUnified).remotePath()), remote);
  UnifiedAsrManager manager(nullptr, UnifiedConfig::parakeetEnglish(13, 13),
                            UnifiedEncoderPrecision::int8);
  manager.loadModels(dir.path() / "cache", nullptr, {});
  EXPECT_EQ(manager.transcribe(audio(3200)), "w0 w1 w2");
  // A second load finds everything in the cache.
  const auto requests = hub.fileRequests() + hub.listingRequests();
  manager.loadModels(dir.path() / "cache", nullptr, {});
  EXPECT_EQ(hub.fileRequests() + hub.listingRequests(), requests);
}

TEST_F(UnifiedAsrManagerTest, BoostingRewritesTextButNotTimings) {
  auto manager = loaded();
  const VocabularyRescorer::RescoringResult applied{"w1", -3.0f, "One", -1.0f, true, "ctc"};
  const VocabularyRescorer::RescoringResult rejected{"w2", -2.0f, "Two", -4.0f, false, "ctc"};
  std::vector<std::string> asked;
  manager->configureVocabularyBoosting(
      [&](std::string_view text, std::span<const TokenTiming> timings,
          std::span<const float> samples) -> std::optional<VocabularyRescorer::RescoreOutput> {
        asked.emplace_back(text);
        EXPECT_EQ(timings.size(), 3u);
        EXPECT_EQ(samples.size(), 3200u);
        return VocabularyRescorer::RescoreOutput{"w0 One w2", {applied, rejected}, true, {"One"}};
      },
      2);
  const auto timed = manager->transcribeWithTimings(audio(3200));
  EXPECT_EQ(timed.text, "w0 One w2");
  ASSERT_EQ(timed.tokenTimings.size(), 3u);
  EXPECT_EQ(timed.tokenTimings[1].token, " w1");
  EXPECT_EQ(asked, std::vector<std::string>{"w0 w1 w2"});

  const auto detailed = manager->transcribeDetailed(audio(3200));
  EXPECT_EQ(detailed.text, "w0 One w2");
  EXPECT_EQ(detailed.ctcDetectedTerms, std::vector<std::string>{"One"});
  EXPECT_EQ(detailed.ctcAppliedTerms, std::vector<std::string>{"One"});
  ASSERT_TRUE(detailed.ctcReplacements);
  ASSERT_EQ(detailed.ctcReplacements->size(), 1u);
  EXPECT_EQ((*detailed.ctcReplacements)[0]->at("originalWord"), "w1");
  // Confidence comes from the decoded text and tokens.
  EXPECT_FLOAT_EQ(detailed.confidence, 0.1f);
  EXPECT_EQ(manager->transcribe(*monoBuffer(audio(3200))), "w0 One w2");
}

}  // namespace offline_unified_test
}  // namespace
}  // namespace drovan
