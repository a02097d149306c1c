/*
 * Runs the streaming end-of-utterance recognizer on tiny scripted models, so that the tokens
 * follow from the stream frame and not from the sound. A test writes a model folder whose sizes
 * match the chunk geometry, loads a manager from it, queues samples with appendAudio() and
 * recognizes them with processBufferedAudio() or finish(). Many tests compare a manager with a
 * second one that took a plainer route to the same audio, so that a lost, repeated or misplaced
 * frame shows up as different tokens or times. Predictors put between manager and models make a
 * prediction fail or wait at a chosen point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ASR/Streaming/Eou/RnntDecoder.h"
#include "ASR/Streaming/Eou/StreamingEouAsrManager.h"
#include "ASR/Types/ASRError.h"
#include "StreamingTestSupport.h"
#include "asrmodels/TinyStreamingModels.h"
#include "audio/TestAudio.h"
#include "avf/AVAudioFile.h"
#include "coreml/MLMultiArray.h"
#include "dispatch/DispatchError.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using namespace streamingtest;
using test_support::asrmodels::EouModelOptions;
using test_support::asrmodels::FrameScript;
using test_support::asrmodels::writeEouStreamingFolder;

constexpr int kEou = 1024;

class EouTest : public ::testing::Test {
 protected:
  // Mel frames, pre-cache size and output length are overwritten from the geometry of the given
  // size, so values passed for them in the options have no effect. The counter gives a new folder
  // per call (models0, models1, ...), which lets a test hold several managers without rewriting
  // files that an earlier one loaded.
  std::filesystem::path writeFolder(StreamingChunkSize size, FrameScript script,
                                    EouModelOptions options = {}) {
    const auto& g = geometry(size);
    options.melFrames = g.melFrames;
    options.preCacheSize = g.preCacheSize;
    options.validOutputLen = g.validOutputLen;
    options.script = std::move(script);
    auto folder = dir_.path() / ("models" + std::to_string(folders_++));
    writeEouStreamingFolder(folder, options);
    return folder;
  }
  std::unique_ptr<StreamingEouAsrManager> make(StreamingChunkSize size, FrameScript script = {},
                                               int debounceMs = 1280,
                                               EouModelOptions options = {}) {
    auto manager = std::make_unique<StreamingEouAsrManager>(nullptr, size, debounceMs);
    manager->loadModels(writeFolder(size, std::move(script), options));
    return manager;
  }
  static void feed(StreamingEouAsrManager& manager, std::size_t samples) {
    manager.appendAudio(*monoBuffer(audio(samples)));
  }

  foundation::TemporaryDirectory dir_;
  int folders_ = 0;
};

// A script saying distinct tokens on many frames, blanks between.
FrameScript busyScript() {
  // Frames 0, 3, 6 up to 198 say ids 100, 103, 106 up to 298. As the id encodes the frame, a
  // skipped or twice decoded frame changes the token list.
  FrameScript script;
  for (int frame = 0; frame < 200; frame += 3) script.first[frame] = 100 + frame;
  return script;
}

TEST_F(EouTest, ChunkGeometry) {
  struct Row {
    StreamingChunkSize size;
    std::size_t samples;
    int chunks;
    std::size_t left;
  };
  // A chunk needs its full length but consumes just its shift. At 160 ms the length is 2560 and
  // the shift 1280, so 2560 samples give one chunk and leave 1280. At 320 ms, 15200 = 10080 + 5120
  // gives two chunks and leaves 15200 - 2 * 5120 = 4960. At 1280 ms length and shift are both
  // 20480, so 40965 leaves 5.
  const Row rows[] = {
      {StreamingChunkSize::ms160, 2559, 0, 2559},  {StreamingChunkSize::ms160, 2560, 1, 1280},
      {StreamingChunkSize::ms320, 10080, 1, 4960}, {StreamingChunkSize::ms320, 15200, 2, 4960},
      {StreamingChunkSize::ms1280, 40965, 2, 5},
  };
  for (const auto& row : rows) {
    auto manager = make(row.size);
    feed(*manager, row.samples);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), row.chunks) << row.samples;
    EXPECT_EQ(manager->pendingSampleCount(), row.left) << row.samples;
  }
  // The name shows the length of a chunk, 10080 / 16 = 630 ms, rather than the 320 of the
  // enumerator.
  EXPECT_EQ(make(StreamingChunkSize::ms320)->displayName(), "Parakeet EOU 120M (630ms)");
}

TEST_F(EouTest, TokenTimesPiecesAndText) {
  // 160 ms: frame 1 of the fourth chunk is stream frame 7, 280 ms; 1025 has no piece.
  FrameScript script;
  script.first = {{7, 5}, {8, 1025}, {9, 6}};
  auto manager = make(StreamingChunkSize::ms160, script);
  std::vector<std::string> partials;
  manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
  feed(*manager, 1280 * 6 + 1280);
  manager->processBufferedAudio();
  EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<int>{280, 320, 360}));
  EXPECT_EQ(manager->getRawTokenStrings(),
            (std::vector<std::string>{"\u2581w5", "<id:1025>", "\u2581w6"}));
  // Id 1025 is kept in the raw strings and times but adds nothing to the text. Frames 8 and 9
  // belong to the same chunk, so its two tokens cause a single callback with "w5 w6".
  EXPECT_EQ(manager->getPartialTranscript(), "w5 w6");
  EXPECT_EQ(partials, (std::vector<std::string>{"w5", "w5 w6"}));

  // 1280 ms: frame 5 of the first chunk starts at 400 ms.
  script.first = {{5, 9}};
  // Sixteen frames cover a 1280 ms chunk, so a frame lasts 80 ms here; in the 160 ms build two
  // frames share an 80 ms shift, which makes 40 ms each.
  manager = make(StreamingChunkSize::ms1280, script);
  feed(*manager, 20480);
  manager->processBufferedAudio();
  EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<int>{400}));
}

TEST_F(EouTest, DecoderLimitsAndEndOfUtteranceToken) {
  const auto folder = writeFolder(StreamingChunkSize::ms160, [] {
    FrameScript script;
    // The first map is what a frame says on its first decoding step, the second what it says on
    // the step after that; a frame with no entry for a step says blank.
    script.first = {{0, 3}, {1, 7}, {2, kEou}, {4, 8}, {5, kEou}};
    script.second = {{0, 4}, {1, kEou}};
    return script;
  }());
  const auto load = [&](const char* name) { return coreml::MLModel::load(folder / name); };
  RnntDecoder decoder(load("decoder.mlmodelc"), load("joint_decision.mlmodelc"));
  // [1, 4, frames] with the stream frame in channel 0.
  const auto frames = [](std::vector<float> numbers) {
    const auto n = static_cast<std::int64_t>(numbers.size());
    auto array = coreml::MLMultiArray::make({1, 4, n}, coreml::MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < n; ++t) array->setNumber(t, numbers[t]);
    return array;
  };

  // Frame 0 says 3 then 4 (two per frame, no third); frame 1 says 7 then the end token.
  auto result = decoder.decodeWithEOU(*frames({0, 1, 3}), 0, 0, std::nullopt);
  EXPECT_EQ(result.tokenIds(), (std::vector<int>{3, 4, 7}));
  EXPECT_EQ(result.tokenFrames(), (std::vector<int>{0, 0, 1}));
  EXPECT_TRUE(result.eouDetected);
  // The end token stopped the decoding without becoming part of the state: the last token is still
  // 7.
  EXPECT_EQ(decoder.state().lastToken, 7);
  EXPECT_EQ(decoder.state().hState->number(0), 3);  // three emissions adopted

  // The end token first: nothing emitted, the state untouched.
  const auto before = decoder.state();
  result = decoder.decodeWithEOU(*frames({2, 3}), 0, 0, std::nullopt);
  EXPECT_TRUE(result.tokens.empty());
  EXPECT_TRUE(result.eouDetected);
  // Compares the array pointers: the state still holds the very same array, so no decoder step was
  // adopted.
  EXPECT_EQ(decoder.state().hState, before.hState);
  EXPECT_EQ(decoder.state().lastToken, 7);

  // validOutLen and skipFrames bound the frames decoded.
  decoder.resetState();
  // With validOutLen 2 the third frame, which says the end token, is not reached. Without the
  // limit the next call finds it.
  EXPECT_EQ(decoder.decodeWithEOU(*frames({3, 4, 5}), 0, 0, 2).tokenIds(), (std::vector<int>{8}));
  decoder.resetState();
  EXPECT_TRUE(decoder.decodeWithEOU(*frames({3, 4, 5}), 0, 0, std::nullopt).eouDetected);
  EXPECT_TRUE(decoder.decodeWithEOU(*frames({4, 4}), 0, 2, std::nullopt).tokens.empty());

  // A failing step leaves the state as it was.
  decoder.resetState();
  // A decoding step takes two predictions, so the fourth one fails after token 3 was already
  // decoded. The state must still be the reset one, because it is adopted once the whole call has
  // succeeded. The predictor fails once, so the repeat decodes everything from the start.
  auto failing = std::make_shared<RecordingPredictor>(4);
  decoder.setPredictor(failing);
  EXPECT_THROW(decoder.decodeWithEOU(*frames({0, 1}), 0, 0, std::nullopt), std::runtime_error);
  EXPECT_EQ(decoder.state().lastToken, RnntDecoder::blankId);
  EXPECT_EQ(decoder.state().hState->number(0), 0);
  EXPECT_EQ(decoder.decodeWithEOU(*frames({0, 1}), 0, 0, std::nullopt).tokenIds(),
            (std::vector<int>{3, 4, 7}));
}

TEST_F(EouTest, EndOfUtteranceDebounce) {
  struct Row {
    StreamingChunkSize size;
    int debounceMs;
    std::map<int, int> first;
    int chunks;
    std::vector<int> eouMs;
  };
  // The expected time is the end of the confirming chunk, counted in shifts, not the time of the
  // token. With 1280 ms chunks the second one confirms at 2 * 1280 = 2560. With 80 ms shifts a
  // debounce of 1280 ms takes 16 further chunks, so the 17th confirms at 17 * 80 = 1360 and 16
  // chunks confirm nothing. A debounce of 0 confirms within the chunk that saw the token.
  const Row rows[] = {
      // Pending at chunk 0 (T = 20480), confirmed by the next token-free chunk.
      {StreamingChunkSize::ms1280, 1280, {{0, kEou}}, 3, {2560}},
      {StreamingChunkSize::ms1280, 1280, {{0, kEou}}, 1, {}},
      {StreamingChunkSize::ms1280, 0, {{0, kEou}}, 1, {1280}},
      // A token in the chunk cancels the end token of the same chunk.
      {StreamingChunkSize::ms1280, 0, {{0, 5}, {1, kEou}}, 3, {}},
      // A token after the pending end cancels it.
      {StreamingChunkSize::ms1280, 1280, {{0, kEou}, {16, 5}}, 3, {}},
      // 160 ms shifts: sixteen token-free chunks after the one that saw the token.
      {StreamingChunkSize::ms160, 1280, {{0, kEou}}, 17, {1360}},
      {StreamingChunkSize::ms160, 1280, {{0, kEou}}, 16, {}},
      // Confirmed once until reset, whatever follows.
      {StreamingChunkSize::ms1280, 0, {{0, kEou}, {32, kEou}}, 4, {1280}},
  };
  for (const auto& row : rows) {
    FrameScript script;
    script.first = row.first;
    auto manager = make(row.size, script, row.debounceMs);
    std::vector<std::string> eouTexts;
    manager->setEouCallback([&](const std::string& text) { eouTexts.push_back(text); });
    oslog::LogCapture capture;
    const auto& g = geometry(row.size);
    // The smallest amount of audio that gives the wanted number of chunks: one full length and a
    // shift for each further one, so 17 chunks of 160 ms take 2560 + 16 * 1280 = 23040 samples.
    feed(*manager, static_cast<std::size_t>(g.chunkSamples + (row.chunks - 1) * g.shiftSamples));
    manager->processBufferedAudio();
    ASSERT_EQ(manager->processedChunks(), row.chunks);
    EXPECT_EQ(manager->getEouTimestampsMs(), row.eouMs) << row.chunks;
    EXPECT_EQ(manager->eouDetected(), !row.eouMs.empty());
    EXPECT_EQ(eouTexts.size(), row.eouMs.size());
    if (!row.eouMs.empty()) {
      const auto lines = logMessages(capture, "StreamingEOU");
      // Turns the time back into a chunk index at 16 samples per ms: 1360 * 16 / 1280 - 1 = 16.
      const int chunk = row.eouMs[0] * 16 / g.shiftSamples - 1;
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "EOU confirmed at chunk " + std::to_string(chunk) + " (" +
                              std::to_string(row.eouMs[0]) + "ms)"),
                lines.end());
    }
  }
}

TEST_F(EouTest, FinishRecognizesEverythingPending) {
  // 2.5 chunks of the 320 ms build appended and finished give what processing them first
  // and then finishing gives.
  const std::size_t samples = 25200;
  // Three chunks consume 3 * 5120 = 15360 samples and leave 9840, less than the 10080 a chunk
  // needs, so finish() still has audio to recognize here.
  auto stepwise = make(StreamingChunkSize::ms320, busyScript());
  feed(*stepwise, samples);
  stepwise->processBufferedAudio();
  // Copied before finish(), which empties the token lists.
  const auto timestamps = stepwise->getTokenTimestampsMs();
  const std::string expected = stepwise->finish();

  auto direct = make(StreamingChunkSize::ms320, busyScript());
  feed(*direct, samples);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(direct->finish(), expected);
  EXPECT_EQ(direct->processedChunks(), stepwise->processedChunks());
  EXPECT_GT(timestamps.size(), 3u);

  // 100 samples make one padded chunk; the accumulated lists empty, the counters stay.
  auto small = make(StreamingChunkSize::ms160, busyScript());
  feed(*small, 100);
  EXPECT_EQ(small->finish(), "w100");
  EXPECT_EQ(small->processedChunks(), 1);
  EXPECT_TRUE(small->getTokenTimestampsMs().empty());
  EXPECT_TRUE(small->getRawTokenStrings().empty());
  EXPECT_EQ(small->getPartialTranscript(), "");
  EXPECT_EQ(small->pendingSampleCount(), 0u);

  // Without models an empty stream finishes as empty text, but pending audio is an error and stays
  // queued.
  StreamingEouAsrManager unloaded;
  EXPECT_EQ(unloaded.finish(), "");
  unloaded.appendAudio(*monoBuffer(audio(10)));
  EXPECT_THROW(unloaded.finish(), ASRError);
  EXPECT_EQ(unloaded.pendingSampleCount(), 10u);
}

// Audio appended (or silence injected) while a chunk is inside its encoder prediction is
// queued at once; the run recognizes only what was pending when it started.
TEST_F(EouTest, AppendingDoesNotWaitForAPrediction) {
  // The same audio in the same two runs, but without a second thread: one chunk first, then 1280
  // samples and 0.08 s of silence, which is another 1280.
  auto reference = make(StreamingChunkSize::ms160, busyScript());
  feed(*reference, 2560);
  reference->processBufferedAudio();
  feed(*reference, 1280);
  reference->injectSilence(0.08);
  reference->processBufferedAudio();

  auto manager = make(StreamingChunkSize::ms160, busyScript());
  auto held = std::make_shared<HeldPredictor>("encoder");
  manager->setModelPredictor(held);
  feed(*manager, 2560);
  std::thread worker([&] { manager->processBufferedAudio(); });
  // Waiting here makes sure the run has started on its audio before more is queued. An ASSERT
  // would return early on failure and destroy a joinable std::thread, which terminates the
  // program.
  EXPECT_TRUE(held->waitUntilHeld());
  feed(*manager, 1280);
  manager->injectSilence(0.08);
  held->release();
  worker.join();
  EXPECT_TRUE(held->wasReleased());
  EXPECT_EQ(manager->processedChunks(), 1);
  // The held chunk left 2560 - 1280 = 1280 samples, to which 1280 appended and 1280 silent ones
  // were added. These 3840 would fill another chunk, yet the running call did not take them.
  EXPECT_EQ(manager->pendingSampleCount(), 1280u + 1280 + 1280);
  manager->processBufferedAudio();
  EXPECT_EQ(manager->processedChunks(), reference->processedChunks());
  EXPECT_EQ(manager->getTokenTimestampsMs(), reference->getTokenTimestampsMs());
  EXPECT_EQ(manager->finish(), reference->finish());
}

// Streams opened on one loaded model share it and none of their state.
TEST_F(EouTest, StreamsShareOneLoadOfTheirModels) {
  auto reference = make(StreamingChunkSize::ms160, busyScript());
  feed(*reference, 2560 + 1280 * 3);
  reference->processBufferedAudio();

  auto first = make(StreamingChunkSize::ms160, busyScript());
  StreamingEouAsrManager second(nullptr, StreamingChunkSize::ms160);
  EXPECT_EQ(second.models(), nullptr);
  EXPECT_THROW(second.loadFromShared(nullptr), ASRError);
  second.loadFromShared(first->models());
  EXPECT_EQ(second.models(), first->models());
  for (auto* manager : {first.get(), &second}) feed(*manager, 2560 + 1280 * 3);
  first->processBufferedAudio();
  second.processBufferedAudio();
  for (auto* manager : {&second, first.get()}) {
    EXPECT_EQ(manager->getTokenTimestampsMs(), reference->getTokenTimestampsMs());
    EXPECT_EQ(manager->getRawTokenStrings(), reference->getRawTokenStrings());
  }
  // Cleaning up the first stream must not unload the models the second still uses.
  first->cleanup();
  EXPECT_EQ(second.finish(), reference->finish());
}

TEST_F(EouTest, FailedChunkIsRecognizedAgainFromTheSameState) {
  const std::size_t samples = 2560 + 1280 * 9;
  auto clean = make(StreamingChunkSize::ms160, busyScript());
  feed(*clean, samples);
  clean->processBufferedAudio();

  // Chunks 0 and 1 take 7 predictions each (encoder, a token and a blank, a blank), chunk 2
  // five. Fail in chunk 3 at its encoder (20), its first decoding step (21), the step after
  // its token (23) and the next frame's (25).
  for (int failAt : {20, 21, 23, 25}) {
    auto manager = make(StreamingChunkSize::ms160, busyScript());
    auto predictor = std::make_shared<RecordingPredictor>(failAt);
    manager->setModelPredictor(predictor);
    feed(*manager, samples);
    EXPECT_THROW(manager->processBufferedAudio(), std::runtime_error) << failAt;
    // Chunks 0 to 2 stay adopted and have said two tokens, at frames 0 and 3. The failed chunk
    // keeps its audio pending, so the next call decodes it again, from the caches and decoder
    // state it had before.
    EXPECT_EQ(manager->processedChunks(), 3) << failAt;
    EXPECT_EQ(manager->getTokenTimestampsMs().size(), 2u) << failAt;
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getTokenTimestampsMs(), clean->getTokenTimestampsMs()) << failAt;
    EXPECT_EQ(manager->getRawTokenStrings(), clean->getRawTokenStrings()) << failAt;
    EXPECT_EQ(manager->processedChunks(), clean->processedChunks());
  }
}

TEST_F(EouTest, FusedModelOnlyWhenAskedExactly) {
  EouModelOptions withFused;
  withFused.fusedModel = true;
  const auto folder = writeFolder(StreamingChunkSize::ms160, busyScript(), withFused);
  std::vector<int> reference;
  for (const char* value : {"1", "1 ", "01", "yes", ""}) {
    ScopedEnv env("DROVAN_EOU_FUSED", std::string(value));
    StreamingEouAsrManager manager;
    auto predictor = std::make_shared<RecordingPredictor>();
    manager.setModelPredictor(predictor);
    manager.loadModels(folder);
    feed(manager, 2560 + 1280 * 9);
    manager.processBufferedAudio();
    const bool fused = std::string(value) == "1";
    EXPECT_EQ(std::count(predictor->roles.begin(), predictor->roles.end(), "fused") > 0, fused)
        << '"' << value << '"';
    EXPECT_EQ(std::count(predictor->roles.begin(), predictor->roles.end(), "joint") > 0, !fused);
    // The first value is "1", so the reference comes from the fused model, and the following runs
    // show that the separate decoder and joint give the same times.
    if (reference.empty()) reference = manager.getTokenTimestampsMs();
    EXPECT_EQ(manager.getTokenTimestampsMs(), reference);
  }
  EXPECT_FALSE(reference.empty());

  // Asked for but missing: a warning and the reference path.
  ScopedEnv env("DROVAN_EOU_FUSED", std::string("1"));
  // The capture starts before loadModels(), because the warning is issued while loading.
  oslog::LogCapture capture;
  StreamingEouAsrManager manager;
  manager.loadModels(writeFolder(StreamingChunkSize::ms160, busyScript()));
  const auto lines = logMessages(capture, "StreamingEOU");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(
               "DROVAN_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not "
               "found in ") == 0;
  }));
}

TEST_F(EouTest, HalfFloatEncoderAndMultiStepDecoderOutputs) {
  // A float16 encoder output is widened; of a four-step decoder output only the last step
  // reaches the joint.
  EouModelOptions half;
  half.float16Encoder = true;
  EouModelOptions steps;
  steps.decoderSteps = 4;
  auto reference = make(StreamingChunkSize::ms160, busyScript());
  feed(*reference, 2560 + 1280 * 9);
  reference->processBufferedAudio();
  ASSERT_FALSE(reference->getTokenTimestampsMs().empty());
  for (const auto& options : {half, steps}) {
    auto manager = make(StreamingChunkSize::ms160, busyScript(), 1280, options);
    feed(*manager, 2560 + 1280 * 9);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getTokenTimestampsMs(), reference->getTokenTimestampsMs());
    EXPECT_EQ(manager->getPartialTranscript(), reference->getPartialTranscript());
  }
}

TEST_F(EouTest, CallbackCallingBackIsAnErrorAndTheChunkStaysAdopted) {
  auto manager = make(StreamingChunkSize::ms160, busyScript());
  manager->setPartialTranscriptCallback(
      [&](const std::string&) { (void)manager->getPartialTranscript(); });
  feed(*manager, 2560);
  // The refusal passes through the callback and out of processBufferedAudio(). By then the chunk
  // has been adopted, so its token is kept and the next call goes on with the following chunk.
  EXPECT_THROW(manager->processBufferedAudio(), dispatch::DispatchError);
  EXPECT_EQ(manager->processedChunks(), 1);
  EXPECT_EQ(manager->getPartialTranscript(), "w100");
  manager->setPartialTranscriptCallback([](const std::string&) {});
  feed(*manager, 1280 * 3);
  manager->processBufferedAudio();
  EXPECT_EQ(manager->processedChunks(), 4);
}

TEST_F(EouTest, SilenceResetDebugDumpAndUnloadedUse) {
  StreamingEouAsrManager unloaded;
  unloaded.injectSilence(0.5);
  EXPECT_EQ(unloaded.pendingSampleCount(), 8000u);
  // Converting a NaN, an infinity or 1e300 to an integer is undefined in C++, so such durations
  // have to be dropped before a sample count is made of them. A negative one adds nothing either.
  for (double bad : {-1.0, std::nan(""), HUGE_VAL, 1e300}) unloaded.injectSilence(bad);
  EXPECT_EQ(unloaded.pendingSampleCount(), 8000u);
  EXPECT_THROW(unloaded.processBufferedAudio(), ASRError);
  EXPECT_EQ(unloaded.pendingSampleCount(), 8000u);

  auto manager =
      std::make_unique<StreamingEouAsrManager>(nullptr, StreamingChunkSize::ms160, 1280, true);
  manager->loadModels(writeFolder(StreamingChunkSize::ms160, busyScript()));
  feed(*manager, 2560 + 1280);
  manager->processBufferedAudio();
  const auto first = manager->getTokenTimestampsMs();
  const auto dump = dir_.path() / "features.json";
  manager->saveDebugFeatures(dump);
  std::ifstream in(dump);
  const auto json = nlohmann::json::parse(in);
  // 3840 samples make two chunks, each with 128 bands of 17 mel frames: 2 * 128 * 17 = 4352
  // values.
  EXPECT_EQ(json["count"], 2 * 128 * 17);
  EXPECT_EQ(json["mel_features"].size(), 2u * 128 * 17);

  // After reset the stream starts again at 0 ms with fresh caches.
  manager->reset();
  EXPECT_EQ(manager->processedChunks(), 0);
  feed(*manager, 2560 + 1280);
  manager->processBufferedAudio();
  EXPECT_EQ(manager->getTokenTimestampsMs(), first);

  manager->cleanup();
  feed(*manager, 2560);
  EXPECT_THROW(manager->processBufferedAudio(), ASRError);
}

TEST_F(EouTest, SpeechAt48kHzStereoIsConverted) {
  test_support::audio::TempDir temp;
  test_support::audio::speak("The quick brown fox jumps over the lazy dog.", temp / "speech.wav");
  test_support::audio::run(
      "sox " + test_support::audio::shellQuote((temp / "speech.wav").string()) +
      " -r 48000 -c 2 -b 16 " + test_support::audio::shellQuote((temp / "stereo.wav").string()));
  avf::AVAudioFile file(temp / "stereo.wav");
  ASSERT_EQ(file.processingFormat().sampleRate(), 48000);
  ASSERT_EQ(file.processingFormat().channelCount(), 2u);

  auto manager = make(StreamingChunkSize::ms320, busyScript());
  const auto frames = file.length();
  avf::AVAudioFramePosition read = 0;
  while (read < frames) {
    auto buffer = avf::AVAudioPCMBuffer::make(file.processingFormat(), 4800);
    file.read(*buffer, 4800);
    // Advances by what was really read, since the last buffer may hold fewer than 4800 frames.
    read += buffer->frameLength();
    manager->process(*buffer);
  }
  // Every 16 kHz mono sample is either consumed by a chunk's shift or still pending.
  const double converted =
      manager->processedChunks() * 5120.0 + static_cast<double>(manager->pendingSampleCount());
  // 48 kHz to 16 kHz is a factor of 3, and the tolerance of 64 samples is 4 ms at 16 kHz. The
  // count has to be taken before finish(), which clears the pending samples.
  EXPECT_NEAR(converted, static_cast<double>(frames) / 3.0, 64.0);
  EXPECT_GT(manager->processedChunks(), 5);
  EXPECT_FALSE(manager->finish().empty());
}

}  // namespace
}  // namespace drovan

namespace drovan {
namespace {

TEST(EouLoadingTest, DefaultFolderNamesTheCacheTwice) {
  // Models already in place are loaded without a download.
  foundation::TemporaryDirectory data;
  // Set before the manager is created and loads, so that the default model folder is looked up
  // below this temporary directory.
  streamingtest::ScopedEnv env("XDG_DATA_HOME", data.path().string());
  const auto folder = data.path() / "DrovanAudio" / "Models" / "parakeet-eou-streaming" /
                      "parakeet-eou-streaming" / "1280ms";
  test_support::asrmodels::EouModelOptions options;
  // These sizes are written out because the fixture's writeFolder() is not used here; they have to
  // match the 1280 ms geometry of the manager below.
  options.melFrames = 129;
  options.preCacheSize = 16;
  options.validOutputLen = 16;
  test_support::asrmodels::writeEouStreamingFolder(folder, options);
  StreamingEouAsrManager manager(nullptr, StreamingChunkSize::ms1280);
  manager.loadModels();
  manager.appendAudio(*streamingtest::monoBuffer(streamingtest::audio(20480)));
  manager.processBufferedAudio();
  EXPECT_EQ(manager.processedChunks(), 1);
  EXPECT_EQ(manager.displayName(), "Parakeet EOU 120M (1280ms)");
}

}  // namespace
}  // namespace drovan
