#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "../CustomVocabulary/CtcTestModels.h"
#include "ASR/Streaming/StreamingModelVariant.h"
#include "ASR/Streaming/Unified/StreamingUnifiedAsrManager.h"
#include "ASR/Streaming/Unified/UnifiedStreamingWindower.h"
#include "ASR/Types/ASRError.h"
#include "StreamingTestSupport.h"
#include "asrmodels/TinyStreamingModels.h"
#include "coreml/MLModelConfiguration.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace {

using streamingtest::audio;
using streamingtest::HeldPredictor;
using streamingtest::monoBuffer;
using Window = UnifiedStreamingWindow;

// Every window a stream of `total` samples, appended in steps of `step`, cuts, then the
// closing ones.
std::vector<Window> windowsOf(UnifiedConfig config, std::int64_t total, std::int64_t step) {
  UnifiedStreamingWindower windower(config);
  std::vector<Window> windows;
  for (std::int64_t available = step; available <= total; available += step) {
    while (auto window = windower.nextWindow(available, false)) windows.push_back(*window);
  }
  while (auto window = windower.nextWindow(total, true)) windows.push_back(*window);
  return windows;
}

TEST(UnifiedStreamingWindowerTest, WindowArithmeticOfThePresets) {
  // 2080 ms: the first window needs chunk and look-ahead (33 280 samples), every later one a
  // chunk more (16 640); windows reach back at most 96 frames.
  const auto wide = windowsOf(UnifiedConfig::parakeetEnglish(13, 13), 140000, 1280);
  ASSERT_GE(wide.size(), 8u);
  EXPECT_EQ(wide[0], (Window{0, 33280, 0, 13}));
  EXPECT_EQ(wide[1], (Window{0, 49920, 0, 13}));
  EXPECT_EQ(wide[6], (Window{10240, 133120, 8, 13}));
  // 140 000 samples end inside frame 109: the closing window starts on a frame boundary and
  // holds no look-ahead.
  EXPECT_EQ(wide.back(), (Window{17920, 140000, 14, 0}));
  EXPECT_EQ(wide.size(), 8u);

  // 640 ms (7 chunk, 1 look-ahead frames): first after 10 240 samples, then every 8 960.
  const auto narrow = windowsOf(UnifiedConfig::parakeetEnglish(7, 1), 30000, 160);
  ASSERT_EQ(narrow.size(), 4u);
  EXPECT_EQ(narrow[0], (Window{0, 10240, 0, 1}));
  EXPECT_EQ(narrow[1], (Window{0, 19200, 0, 1}));
  EXPECT_EQ(narrow[2], (Window{0, 28160, 0, 1}));
  EXPECT_EQ(narrow[3], (Window{0, 30000, 0, 0}));
}

TEST(UnifiedStreamingWindowerTest, ClosingWindows) {
  const auto config = UnifiedConfig::parakeetEnglish(2, 2);
  UnifiedStreamingWindower windower(config);
  // Nothing at all: no window, final or not, and the stream is not closed by asking.
  EXPECT_EQ(windower.nextWindow(0, true), std::nullopt);
  EXPECT_FALSE(windower.finalFlushEmitted);

  // Audio ending exactly where the last window ended still gets one closing window over the
  // last windowSamples samples, to decode the held-back look-ahead.
  const std::int64_t end = 5120 + 2560 * 40;
  std::optional<Window> last;
  while (auto window = windower.nextWindow(end, false)) last = window;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->end, end);
  const auto closing = windower.nextWindow(end, true);
  EXPECT_EQ(closing,
            (Window{end - config.windowSamples(), end, (end - config.windowSamples()) / 1280, 0}));
  EXPECT_TRUE(windower.finalFlushEmitted);
  EXPECT_EQ(windower.nextWindow(end + 50000, true), std::nullopt);
  EXPECT_EQ(windower.nextWindow(end + 50000, false), std::nullopt);
  windower.reset();
  EXPECT_EQ(windower.nextWindow(5120, false), (Window{0, 5120, 0, 2}));

  // A stream shorter than the first window closes over what there is.
  UnifiedStreamingWindower shortStream(config);
  EXPECT_EQ(shortStream.nextWindow(100, false), std::nullopt);
  EXPECT_EQ(shortStream.nextWindow(100, true), (Window{0, 100, 0, 0}));
}

class StreamingUnifiedAsrManagerTest : public ::testing::Test {
 protected:
  // Writes the models of `config` (every frame of the script saying its window frame number
  // as token, unless a script is given) and loads a recognizer over them.
  // Writes the models of `config` into `folder`: every frame of the script says its window
  // frame number as token, unless a script is given.
  static void writeModels(const std::filesystem::path& folder, const UnifiedConfig& config,
                          test_support::asrmodels::UnifiedModelOptions options = {}) {
    const std::string decoder = config.family.decoderFile();
    options.prefix = decoder.substr(0, decoder.size() - std::string("_decoder.mlmodelc").size());
    options.encoderFile =
        config.family.streamingEncoderFile(UnifiedEncoderPrecision::int8, config.contextSuffix());
    options.melFrames = static_cast<int>(config.windowSamples() / 160 + 1);
    options.promptInput = config.family.promptId().has_value();
    options.decoder.blankIdx = static_cast<int>(config.blankIdx);
    if (options.decoder.script.first.empty()) {
      for (int f = 0; f < 200; ++f) options.decoder.script.first[f] = f;
    }
    test_support::asrmodels::writeUnifiedModelFolder(folder, options);
  }

  // A recognizer loaded from freshly written models of `config`.
  std::unique_ptr<StreamingUnifiedAsrManager> loaded(
      UnifiedConfig config, test_support::asrmodels::UnifiedModelOptions options = {}) {
    const auto folder = dir.path() / ("models" + std::to_string(++folders));
    writeModels(folder, config, std::move(options));
    auto manager = std::make_unique<StreamingUnifiedAsrManager>(nullptr, config,
                                                                UnifiedEncoderPrecision::int8);
    manager->loadModels(folder);
    return manager;
  }

  static void feed(StreamingUnifiedAsrManager& manager, std::size_t samples) {
    manager.appendAudio(*monoBuffer(audio(samples)));
    manager.processBufferedAudio();
  }

  // (token id, stream frame) of timings.
  static std::vector<std::pair<int, int>> tokensAndFrames(const std::vector<TokenTiming>& timings) {
    std::vector<std::pair<int, int>> out;
    for (const auto& t : timings) {
      out.emplace_back(t.tokenId, static_cast<int>(std::lround(t.startTime / 0.08)));
    }
    return out;
  }

  // Tokens `firstToken`… on stream frames `firstFrame`…, `count` of them.
  static std::vector<std::pair<int, int>> run(int firstToken, int firstFrame, int count) {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < count; ++i) out.emplace_back(firstToken + i, firstFrame + i);
    return out;
  }

  foundation::TemporaryDirectory dir;
  int folders = 0;
};

TEST_F(StreamingUnifiedAsrManagerTest, DecodesEachFrameOnceAsLookAheadArrives) {
  auto manager = loaded(UnifiedConfig::parakeetEnglish(13, 13));
  int callbacks = 0;
  std::string lastPartial;
  manager->setPartialTranscriptCallback([&](const std::string& text) {
    ++callbacks;
    lastPartial = text;
  });
  feed(*manager, 33279);
  EXPECT_TRUE(manager->consumeTokenTimings().empty());
  EXPECT_EQ(callbacks, 0);
  feed(*manager, 1);
  EXPECT_EQ(tokensAndFrames(manager->consumeTokenTimings()), run(0, 0, 13));
  EXPECT_EQ(lastPartial, "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12");
  feed(*manager, 16639);
  EXPECT_TRUE(manager->consumeTokenTimings().empty());
  feed(*manager, 1);
  EXPECT_EQ(tokensAndFrames(manager->consumeTokenTimings()), run(13, 13, 13));

  // Five more chunks: from the seventh window on every window starts 70 frames before the
  // first undecoded frame, so its tokens are window frames 70…82.
  feed(*manager, 16640 * 5);
  const auto steady = tokensAndFrames(manager->consumeTokenTimings());
  ASSERT_EQ(steady.size(), 65u);
  EXPECT_EQ(std::vector(steady.end() - 13, steady.end()), run(70, 78, 13));
  EXPECT_EQ(callbacks, 7);
  // Retained audio stays within one window behind the last cut.
  EXPECT_LE(manager->retainedSampleCount(), 122880u + 16640u);

  // finish(): the closing window decodes the 13 held-back frames and the 5 000 samples of an
  // incomplete chunk (frames 91…107, the last one partial), with no look-ahead.
  manager->appendAudio(*monoBuffer(audio(5000)));
  const std::string text = manager->finish();
  const auto closing = tokensAndFrames(manager->consumeTokenTimings());
  ASSERT_EQ(closing.size(), 17u);
  EXPECT_EQ(closing.front().second, 91);
  EXPECT_EQ(closing.back().second, 107);
  EXPECT_EQ(text, manager->getPartialTranscript());
  EXPECT_TRUE(text.ends_with(" w" + std::to_string(closing.back().first)));
  EXPECT_FALSE(text.starts_with(" "));

  // finish() again decodes nothing; later audio waits for reset().
  manager->appendAudio(*monoBuffer(audio(40000)));
  manager->processBufferedAudio();
  EXPECT_EQ(manager->finish(), text);
  EXPECT_TRUE(manager->consumeTokenTimings().empty());

  manager->reset();
  EXPECT_EQ(manager->getPartialTranscript(), "");
  feed(*manager, 33280);
  EXPECT_EQ(tokensAndFrames(manager->consumeTokenTimings()), run(0, 0, 13));
}

// Audio appended while a window is inside its encoder prediction is queued at once; the run
// cuts only the windows of what was pending when it started.
TEST_F(StreamingUnifiedAsrManagerTest, AppendingDoesNotWaitForAPrediction) {
  auto manager = loaded(UnifiedConfig::parakeetEnglish(13, 13));
  auto held = std::make_shared<HeldPredictor>("encoder");
  manager->setModelPredictor(held);
  manager->appendAudio(*monoBuffer(audio(33280)));
  std::thread worker([&] { manager->processBufferedAudio(); });
  EXPECT_TRUE(held->waitUntilHeld());
  manager->appendAudio(*monoBuffer(audio(16640)));
  held->release();
  worker.join();
  EXPECT_TRUE(held->wasReleased());
  EXPECT_EQ(tokensAndFrames(manager->consumeTokenTimings()), run(0, 0, 13));
  manager->processBufferedAudio();
  EXPECT_EQ(tokensAndFrames(manager->consumeTokenTimings()), run(13, 13, 13));
}

// Streams opened on one loaded model share it and none of their windows or decoder state.
TEST_F(StreamingUnifiedAsrManagerTest, StreamsShareOneLoadOfTheirModels) {
  const auto config = UnifiedConfig::parakeetEnglish(13, 13);
  auto first = loaded(config);
  StreamingUnifiedAsrManager second(nullptr, config, UnifiedEncoderPrecision::int8);
  EXPECT_EQ(second.models(), nullptr);
  EXPECT_THROW(second.loadFromShared(nullptr), ASRError);
  second.loadFromShared(first->models());
  EXPECT_EQ(second.models(), first->models());
  feed(*first, 33280);
  feed(second, 33280 + 16640);
  feed(*first, 16640);
  for (auto* manager : {first.get(), &second}) {
    EXPECT_EQ(tokensAndFrames(manager->consumeTokenTimings()), run(0, 0, 26));
  }
  first->cleanup();
  EXPECT_TRUE(second.finish().starts_with("w0 w1 w2"));
}

TEST_F(StreamingUnifiedAsrManagerTest, OneLongPieceAndOtherFormats) {
  // A minute appended at once is cut into every window it completes, each frame decoded once,
  // and the audio behind the last window is dropped.
  auto manager = loaded(UnifiedConfig::parakeetEnglish(13, 13));
  feed(*manager, 960000);
  const auto frames = tokensAndFrames(manager->consumeTokenTimings());
  ASSERT_EQ(frames.size(), 13u * 56);
  for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].second, static_cast<int>(i));
  EXPECT_LE(manager->retainedSampleCount(), 122880u + 16640u);

  // 48 kHz stereo is converted to 16 kHz mono before it is kept.
  StreamingUnifiedAsrManager unloaded(nullptr, UnifiedConfig::parakeetEnglish(2, 2),
                                      UnifiedEncoderPrecision::int8);
  auto stereo = avf::AVAudioPCMBuffer::make(avf::AVAudioFormat(48000, 2), 4800);
  for (int channel = 0; channel < 2; ++channel) {
    std::fill_n(stereo->floatChannelData()[channel], 4800, 0.25f);
  }
  stereo->setFrameLength(4800);
  unloaded.appendAudio(*stereo);
  EXPECT_NEAR(static_cast<double>(unloaded.retainedSampleCount()), 1600.0, 2.0);
}

TEST_F(StreamingUnifiedAsrManagerTest, ShortPresetsAndClosingOnAWindowEnd) {
  // 640 ms: 8 frames before the first decode (7 decoded), then 7 more every 8 960 samples.
  auto narrow = loaded(UnifiedConfig::parakeetEnglish(7, 1));
  feed(*narrow, 10239);
  EXPECT_TRUE(narrow->consumeTokenTimings().empty());
  feed(*narrow, 1);
  EXPECT_EQ(tokensAndFrames(narrow->consumeTokenTimings()), run(0, 0, 7));
  feed(*narrow, 8959);
  EXPECT_TRUE(narrow->consumeTokenTimings().empty());
  feed(*narrow, 1);
  EXPECT_EQ(tokensAndFrames(narrow->consumeTokenTimings()), run(7, 7, 7));
  // The audio ends where the last window ended: finish() still decodes the held-back frame.
  narrow->finish();
  EXPECT_EQ(tokensAndFrames(narrow->consumeTokenTimings()), run(14, 14, 1));

  // No audio at all: "" without a model call.
  auto predictor = std::make_shared<streamingtest::RecordingPredictor>();
  auto empty = loaded(UnifiedConfig::parakeetEnglish(2, 2));
  empty->setModelPredictor(predictor);
  EXPECT_EQ(empty->finish(), "");
  EXPECT_TRUE(predictor->roles.empty());
}

TEST_F(StreamingUnifiedAsrManagerTest, TimingsOfSharedFramesAndUnknownIds) {
  test_support::asrmodels::UnifiedModelOptions options;
  // Frame 0 says 5 then 6 (two tokens a frame at most); frame 1 says 1030, which the
  // vocabulary does not hold; frame 2 9.
  options.decoder.script.first = {{0, 5}, {1, 1030}, {2, 9}};
  options.decoder.script.second = {{0, 6}};
  auto config = UnifiedConfig::parakeetEnglish(2, 2);
  config.maxSymbolsPerFrame = 2;
  auto manager = loaded(config, options);
  feed(*manager, 5120);
  const auto timings = manager->consumeTokenTimings();
  ASSERT_EQ(timings.size(), 2u);
  // The first token's end is pulled back to its start; confidences are the joint's.
  const auto expect = [](const TokenTiming& actual, const TokenTiming& expected) {
    EXPECT_EQ(actual.token, expected.token);
    EXPECT_EQ(actual.tokenId, expected.tokenId);
    EXPECT_DOUBLE_EQ(actual.startTime, expected.startTime);
    EXPECT_DOUBLE_EQ(actual.endTime, expected.endTime);
    EXPECT_FLOAT_EQ(actual.confidence, expected.confidence);
  };
  expect(timings[0], {" w5", 5, 0.0, 0.0, 0.005f});
  expect(timings[1], {" w6", 6, 0.0, 0.08, 0.006f});
  EXPECT_EQ(manager->getPartialTranscript(), "w5 w6");
  EXPECT_EQ(manager->finish(), "w5 w6 w9");
  const auto words = manager->consumeWordTimings();
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].word, "w9");
  EXPECT_TRUE(manager->consumeWordTimings().empty());
}

TEST_F(StreamingUnifiedAsrManagerTest, PromptEncoderObserverAndCheckedOutputs) {
  // The multilingual family passes its prompt; the observer sees every array output with the
  // decoded range and the window's stream frame.
  auto german = UnifiedConfig::parakeetEnglish(13, 13);
  german.family = UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de);
  german.blankIdx = german.family.blankIdx();
  auto manager = loaded(german);
  EXPECT_EQ(manager->displayName(), "Nemotron Unified ASR 0.6B (de) (2080ms)");
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, double>> seen;
  manager->setEncoderOutputCallback([&](const auto& outputs, auto range, std::int64_t start) {
    ASSERT_TRUE(outputs.count("encoder") && outputs.count("encoder_length"));
    const auto& encoder = *outputs.at("encoder");
    seen.emplace_back(range.lowerBound, range.upperBound, start,
                      encoder.number(2 * encoder.shape()[2]));
  });
  feed(*manager, 49920);
  EXPECT_EQ(seen, (std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, double>>{
                      {0, 13, 0, 9.0}, {13, 26, 0, 9.0}}));

  // A float16 encoder output is widened: the same tokens.
  test_support::asrmodels::UnifiedModelOptions half;
  half.float16Encoder = true;
  auto widened = loaded(UnifiedConfig::parakeetEnglish(2, 2), half);
  feed(*widened, 5120);
  EXPECT_EQ(tokensAndFrames(widened->consumeTokenTimings()), run(0, 0, 2));

  // An "encoder_length" that is not int32 is refused before it is read; the window's frames
  // stay undecoded and the next window decodes them.
  test_support::asrmodels::UnifiedModelOptions floatLength;
  floatLength.floatEncoderLength = true;
  auto refused = loaded(UnifiedConfig::parakeetEnglish(2, 2), floatLength);
  refused->appendAudio(*monoBuffer(audio(5120)));
  try {
    refused->processBufferedAudio();
    FAIL() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    EXPECT_NE(error.description().find("encoder_length"), std::string::npos);
  }
}

TEST_F(StreamingUnifiedAsrManagerTest, EncoderOutputsCheckedAndFailuresResumable) {
  using Arrays = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;
  auto manager = loaded(UnifiedConfig::parakeetEnglish(2, 2));
  struct Case {
    const char* name;
    std::function<Arrays(Arrays)> rewrite;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no length",
       [](Arrays a) {
         a.erase("encoder_length");
         return a;
       },
       "Unified encoder failed to produce output"},
      {"int32 encoder",
       [](Arrays a) {
         a["encoder"] = coreml::MLMultiArray::make({1, 4, 5}, coreml::MLMultiArrayDataType::int32);
         return a;
       },
       "element type"},
      {"rank 2 encoder",
       [](Arrays a) {
         a["encoder"] = coreml::MLMultiArray::make({4, 5}, coreml::MLMultiArrayDataType::float32);
         return a;
       },
       "shape"},
  };
  int fed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager->setModelPredictor(
        std::make_shared<streamingtest::RewritingPredictor>("encoder", c.rewrite));
    manager->appendAudio(*monoBuffer(audio(c.name == cases.front().name ? 5120 : 2560)));
    try {
      manager->processBufferedAudio();
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
      EXPECT_NE(error.description().find(c.message), std::string::npos) << error.description();
    }
    ++fed;
  }
  // Four windows failed at the encoder; the next one decodes every frame they held.
  manager->setModelPredictor(nullptr);
  feed(*manager, 2560);
  EXPECT_EQ(tokensAndFrames(manager->consumeTokenTimings()).size(), 2u * (fed + 1));
}

TEST_F(StreamingUnifiedAsrManagerTest, LifecycleAndFactory) {
  StreamingUnifiedAsrManager unloaded(nullptr, UnifiedConfig::parakeetEnglish(2, 2),
                                      UnifiedEncoderPrecision::fp16);
  EXPECT_EQ(unloaded.mlConfiguration()->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(unloaded.mlConfiguration()->allowLowPrecisionAccumulationOnGPU);
  unloaded.appendAudio(*monoBuffer(audio(6000)));
  EXPECT_EQ(unloaded.retainedSampleCount(), 6000u);
  EXPECT_THROW(unloaded.processBufferedAudio(), ASRError);
  EXPECT_THROW(unloaded.finish(), ASRError);

  auto manager = loaded(UnifiedConfig::parakeetEnglish(2, 2));
  feed(*manager, 5120);
  manager->cleanup();
  EXPECT_EQ(manager->getPartialTranscript(), "");
  try {
    manager->processBufferedAudio();
    FAIL() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
  }

  // A failing int8 encoder load says to try the fp16 encoder; fp16 says nothing.
  for (const auto precision : {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}) {
    oslog::LogCapture capture;
    StreamingUnifiedAsrManager missing(nullptr, UnifiedConfig::parakeetEnglish(2, 2), precision);
    EXPECT_ANY_THROW(missing.loadModels(dir.path() / "nothing"));
    bool advised = false;
    for (const auto& line : streamingtest::logMessages(capture, "UnifiedStreaming")) {
      advised |= line.starts_with("int8 unified encoder failed to load.");
    }
    EXPECT_EQ(advised, precision == UnifiedEncoderPrecision::int8);
  }

  // The factory builds the four streaming variants unloaded, with system defaults.
  using V = StreamingModelVariant;
  for (const auto& [variant, name] :
       {std::pair{V::parakeetUnified2080ms, "Parakeet Unified 0.6B (2080ms)"},
        std::pair{V::parakeetUnified1120ms, "Parakeet Unified 0.6B (1120ms)"},
        std::pair{V::parakeetUnified320ms, "Parakeet Unified 0.6B (320ms)"},
        std::pair{V::parakeetUnified640ms, "Parakeet Unified 0.6B (640ms)"}}) {
    auto built = V(variant).createManager();
    auto* unified = dynamic_cast<StreamingUnifiedAsrManager*>(built.get());
    ASSERT_NE(unified, nullptr);
    EXPECT_EQ(unified->config(), *V(variant).unifiedConfig());
    EXPECT_EQ(unified->encoderPrecision(), UnifiedEncoderPrecision::int8);
    EXPECT_EQ(unified->mlConfiguration()->computeUnits, coreml::MLComputeUnits::all);
    EXPECT_EQ(built->displayName(), name);
  }
}

TEST_F(StreamingUnifiedAsrManagerTest, VocabularyBoostingCommitsRescoredSegments) {
  auto manager = loaded(UnifiedConfig::parakeetEnglish(2, 2));
  feed(*manager, 5120);  // "w0 w1", decoded before boosting
  std::vector<std::pair<std::string, std::size_t>> asked;
  const VocabularyRescorer::RescoringResult applied{"w5", -3.0f, "Five", -1.0f, true, "ctc"};
  manager->configureVocabularyBoosting(
      [&](std::string_view text, std::span<const TokenTiming> timings,
          std::span<const float> audio) -> std::optional<VocabularyRescorer::RescoreOutput> {
        asked.emplace_back(std::string(text), audio.size());
        EXPECT_FALSE(timings.empty());
        if (asked.size() > 1) return std::nullopt;
        return VocabularyRescorer::RescoreOutput{"BOOSTED", {applied}, true, {"Five"}};
      },
      1);
  std::vector<std::string> partials;
  manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
  // Under 15 s of boosted audio nothing is committed: the pending tokens still show.
  feed(*manager, 16000 * 15 - 1);
  EXPECT_TRUE(asked.empty());
  const std::string pending = manager->getPartialTranscript();
  EXPECT_TRUE(pending.starts_with("w0 w1 w2 w3")) << pending;
  // One more sample makes 15 s, but the segment's first tokens (frames 2 and 3, held back as
  // look-ahead when boosting began) lie before the boosted audio: committed as decoded.
  feed(*manager, 1);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(manager->getPartialTranscript(), pending);
  // The next segment lies within the audio kept: every whole word but the last goes to the
  // rescorer with at least 15 s of audio.
  feed(*manager, 16000 * 15);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].first.starts_with(" w")) << asked[0].first;
  EXPECT_GE(asked[0].second, 240000u);
  ASSERT_FALSE(partials.empty());
  EXPECT_NE(partials.back().find(" BOOSTED w"), std::string::npos);
  // finish() commits the rest; the rescorer has nothing to say about it.
  const std::string text = manager->finish();
  EXPECT_EQ(asked.size(), 2u);
  // The plain commit kept back only the last word, which opened the rescored segment.
  ASSERT_TRUE(pending.ends_with(" w71"));
  EXPECT_TRUE(text.starts_with(pending.substr(0, pending.size() - 4) + " BOOSTED")) << text;
  EXPECT_TRUE(text.ends_with(" BOOSTED w71 w72 w73")) << text;
  const auto replacements = manager->consumeVocabularyReplacements();
  ASSERT_EQ(replacements.size(), 1u);
  EXPECT_EQ(replacements[0], applied);
  EXPECT_TRUE(manager->consumeVocabularyReplacements().empty());

  // Boosting stays configured across reset().
  manager->reset();
  feed(*manager, 5120);
  EXPECT_EQ(manager->finish(), "w0 w1 w2 w3");
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked.back().first, " w0 w1 w2 w3");
}

TEST_F(StreamingUnifiedAsrManagerTest, BoostingThroughABoostingSession) {
  const auto ctcFolder = dir.path() / "ctc";
  drovan::testing::writeCtcTestBundle(ctcFolder);
  std::ofstream(ctcFolder / "tokenizer.json") << R"({"added_tokens": [], "model": {"type": "BPE",
      "vocab": {"\u2581": 0, "\u2581kafka": 1, "<unk>": 2},
      "merges": ["\u2581 k", "\u2581k a", "\u2581ka f", "\u2581kaf k", "\u2581kafk a"]}})";
  const auto ctc = CtcModels::loadDirect(ctcFolder, CtcModelVariant::ctc110m);
  CustomVocabularyContext vocabulary;
  vocabulary.terms = {CustomVocabularyTerm("Kafka")};

  auto manager = loaded(UnifiedConfig::parakeetEnglish(2, 2));
  oslog::LogCapture capture;
  // A session that cannot be built (no tokenizer for a term without ids) changes nothing.
  CtcModels elsewhere = ctc;
  elsewhere.directory = dir.path() / "missing";
  EXPECT_ANY_THROW(manager->configureVocabularyBoosting(vocabulary, elsewhere, std::nullopt, {}));
  EXPECT_TRUE(streamingtest::logMessages(capture, "UnifiedStreaming").empty());

  manager->configureVocabularyBoosting(vocabulary, ctc, std::nullopt, {});
  EXPECT_EQ(streamingtest::logMessages(capture, "UnifiedStreaming"),
            std::vector<std::string>{"Vocabulary boosting configured with 1 terms"});
  feed(*manager, 5120);
  EXPECT_EQ(manager->getPartialTranscript(), "w0 w1");
  // The spotter hears no term in the noise: the final segment is committed as decoded.
  EXPECT_EQ(manager->finish(), "w0 w1 w2 w3");
  EXPECT_TRUE(manager->consumeVocabularyReplacements().empty());
}

TEST_F(StreamingUnifiedAsrManagerTest, DownloadsTheBundlesOfItsGeometryFromTheHub) {
  testsupport::LoopbackHub hub;
  const auto remote = dir.path() / "remote";
  writeModels(remote, UnifiedConfig::parakeetEnglish(13, 13));
  writeModels(remote, UnifiedConfig::parakeetEnglish(2, 2));
  std::ofstream(remote / "metadata.json") << "{}";
  hub.serveFolder(std::string(Repo(Repo::parakeetUnified).remotePath()), remote);

  StreamingUnifiedAsrManager manager(nullptr, UnifiedConfig::parakeetEnglish(2, 2),
                                     UnifiedEncoderPrecision::int8);
  manager.loadModels(dir.path() / "cache", nullptr, {});
  const auto folder = dir.path() / "cache" / Repo(Repo::parakeetUnified).folderName();
  EXPECT_TRUE(
      std::filesystem::exists(folder / "parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc"));
  EXPECT_FALSE(std::filesystem::exists(
      folder / "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"));
  feed(manager, 5120);
  EXPECT_EQ(manager.getPartialTranscript(), "w0 w1");
}

TEST_F(StreamingUnifiedAsrManagerTest, ComputeUnitsOfEachModel) {
  // What each model role was loaded with, as its predictions see it.
  struct UnitsSeen : streamingtest::RecordingPredictor {
    std::map<std::string, coreml::MLComputeUnits> units;
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                       const coreml::MLFeatureProvider& input,
                                                       std::string_view role) override {
      units[std::string(role)] = model.configuration()->computeUnits;
      return RecordingPredictor::predict(model, input, role);
    }
  };
  const auto config = UnifiedConfig::parakeetEnglish(2, 2);
  const auto folder = dir.path() / "units";
  writeModels(folder, config);
  using Units = coreml::MLComputeUnits;
  // The int8 encoder is kept off the GPU when all units are asked for; decoder and joint
  // always run on the CPU.
  for (const auto& [asked, encoder] : {std::pair{Units::all, Units::cpuAndNeuralEngine},
                                       std::pair{Units::cpuAndGPU, Units::cpuAndGPU}}) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = asked;
    StreamingUnifiedAsrManager manager(configuration, config, UnifiedEncoderPrecision::int8);
    auto seen = std::make_shared<UnitsSeen>();
    manager.setModelPredictor(seen);
    manager.loadModels(folder);
    feed(manager, 5120);
    EXPECT_EQ(seen->units,
              (std::map<std::string, Units>{
                  {"encoder", encoder}, {"decoder", Units::cpuOnly}, {"joint", Units::cpuOnly}}));
  }
}

TEST_F(StreamingUnifiedAsrManagerTest, UnusableGeometryIsRefusedAtLoad) {
  for (const auto& [chunk, right] : {std::pair{0, 2}, std::pair{2, -1}}) {
    StreamingUnifiedAsrManager manager(nullptr, UnifiedConfig::parakeetEnglish(chunk, right),
                                       UnifiedEncoderPrecision::int8);
    EXPECT_THROW(manager.loadModels(dir.path()), ASRError);
  }
}

}  // namespace
}  // namespace drovan
