/*
 * Runs the streaming Nemotron recognizer on tiny scripted models in a temporary folder, so that
 * tokens, times and encoder inputs are known in advance. Audio is queued by appendAudio() or
 * process(), processBufferedAudio() recognizes the whole chunks, and finish() also pads and
 * recognizes the rest; results are read from timings, text and callbacks. Installed predictors
 * record the model calls, hold one open or make one fail. Several tests compare a disturbed stream
 * with a reference fed the same samples, to show that failures, sharing and threads leave no trace
 * in the result.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ASR/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "ASR/Streaming/NemotronMelExtractor.h"
#include "ASR/Types/ASRError.h"
#include "StreamingTestSupport.h"
#include "asrmodels/TinyStreamingModels.h"
#include "coreml/MLMultiArray.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using namespace streamingtest;
using test_support::asrmodels::FrameScript;
using test_support::asrmodels::NemotronModelOptions;
using test_support::asrmodels::writeNemotronStreamingFolder;

// A 560 ms geometry with small caches and decoder state: 8 960 samples per chunk, 57 mel
// frames of which 56 are fed behind 9 carried ones, 7 encoder frames per chunk.
NemotronModelOptions smallModels(FrameScript script = {}) {
  NemotronModelOptions options;
  options.totalMelFrames = 65;
  options.cacheChannelShape = {1, 2, 4, 8};
  options.cacheTimeShape = {1, 2, 8, 2};
  options.decoderHidden = 8;
  options.encoderFrames = 7;
  options.script = std::move(script);
  // The recognizer learns its geometry from this text, while the fields above shape the model
  // files. A size changed in one place must be changed in the other. The total of 65 is 9 carried
  // plus 56 new mel frames.
  options.metadataJson = R"({"chunk_mel_frames": 56, "chunk_ms": 560, "total_mel_frames": 65,
      "pre_encode_cache": 9, "decoder_hidden": 8, "cache_channel_shape": [1, 2, 4, 8],
      "cache_time_shape": [1, 2, 8, 2]})";
  return options;
}
// 56 mel frames of 160 samples, which is 560 ms at 16 kHz.
constexpr std::size_t kSmallChunk = 8960;

// Says one token on each even frame of the stream: 200 on frame 0, 202 on frame 2. The id gives
// away the frame, so a lost or repeated frame shows up in the text.
FrameScript wordsEveryOtherFrame() {
  FrameScript script;
  for (int frame = 0; frame < 400; frame += 2) script.first[frame] = 200 + frame;
  return script;
}

// Copy of what one encoder callback delivers, so that chunks can be compared after the run. mel is
// flat, bins by columns. base is the stream frame at which the chunk begins, whereas range counts
// within the chunk.
struct EncoderCall {
  std::vector<float> mel;
  double cacheLen;
  StreamingNemotronAsrManager::FrameRange range;
  int base;
  std::set<std::string> names;
};

class NemotronTest : public ::testing::Test {
 protected:
  // Each call writes to a new numbered directory, so the models of one test do not overwrite each
  // other.
  std::filesystem::path folder(const NemotronModelOptions& options) {
    auto path = dir_.path() / ("models" + std::to_string(folders_++));
    writeNemotronStreamingFolder(path, options);
    return path;
  }
  std::unique_ptr<StreamingNemotronAsrManager> make(const NemotronModelOptions& options) {
    auto manager = std::make_unique<StreamingNemotronAsrManager>();
    manager->loadModels(folder(options));
    return manager;
  }
  // Takes the samples from offset on out of a longer generated signal, so that feeds can follow on
  // from each other. With the default offset each feed starts at the signal's beginning again.
  static void feed(StreamingNemotronAsrManager& manager, std::size_t samples,
                   std::size_t offset = 0) {
    auto all = audio(offset + samples);
    manager.appendAudio(*monoBuffer(
        std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(offset), all.end())));
  }
  // The scripted encoder returns its mel input as an extra output, which is how a test sees what
  // was fed. calls is captured by reference and must exist while the recognizer processes audio.
  static void record(StreamingNemotronAsrManager& manager, std::vector<EncoderCall>& calls) {
    manager.setEncoderOutputCallback([&calls](const auto& outputs, auto range, int base) {
      EncoderCall call;
      call.mel = outputs.at("mel_echo")->toFloats();
      call.cacheLen = outputs.at("cache_len_echo")->number(0);
      call.range = range;
      call.base = base;
      for (const auto& [name, array] : outputs) call.names.insert(name);
      calls.push_back(std::move(call));
    });
  }

  foundation::TemporaryDirectory dir_;
  int folders_ = 0;
};

// Each chunk of 35840 samples yields 225 mel frames, and the encoder gets 9 carried frames plus
// the first 224, in all 233 columns. Frame 224 of chunk 0 is therefore absent from its own input
// and reaches the encoder as the last carried column of chunk 1.
TEST_F(NemotronTest, EncoderInputOfTheDefaultGeometry) {
  auto manager = make({});
  EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (2240ms)");
  auto predictor = std::make_shared<RecordingPredictor>();
  manager->setModelPredictor(predictor);
  std::vector<EncoderCall> calls;
  record(*manager, calls);
  const auto samples = audio(2 * 35840);
  manager->appendAudio(*monoBuffer(samples));
  manager->processBufferedAudio();
  ASSERT_EQ(calls.size(), 2u);

  const NemotronMelExtractor extractor(128);
  const auto mel0 = extractor.extract(std::span(samples).first(35840))->toFloats();
  const auto mel1 = extractor.extract(std::span(samples).subspan(35840))->toFloats();
  ASSERT_EQ(mel0.size(), 128u * 225);
  // Row-major index into 128 × 233 values: bin 64, column 9 is 64 × 233 + 9 = 14921.
  const auto input = [&](int call, int bin, int column) {
    return calls[call].mel[static_cast<std::size_t>(bin * 233 + column)];
  };
  for (int bin : {0, 64, 127}) {
    for (int column = 0; column < 9; ++column) {
      EXPECT_EQ(input(0, bin, column), 0.0f);
      // The carried frames are the previous chunk's 216…224, its last one included.
      EXPECT_EQ(input(1, bin, column), mel0[bin * 225 + 216 + column]);
    }
    for (int column = 9; column < 233; ++column) {
      EXPECT_EQ(input(0, bin, column), mel0[bin * 225 + column - 9]);
      EXPECT_EQ(input(1, bin, column), mel1[bin * 225 + column - 9]);
    }
  }
  EXPECT_EQ(calls[0].cacheLen, 1);
  EXPECT_EQ(calls[1].cacheLen, 2);
  EXPECT_EQ(calls[0].base, 0);
  // 224 mel frames make 28 encoder frames, so chunk 1 begins at stream frame 28. Its range ends at
  // 28 and not at 56 because it counts within the chunk.
  EXPECT_EQ(calls[1].base, 28);
  EXPECT_EQ(calls[1].range.upperBound, 28);
  // An exact set: "cache_len_out", which carries state to the next chunk, is not passed to the
  // callback.
  EXPECT_EQ(calls[0].names, (std::set<std::string>{"encoded", "mel_echo", "cache_len_echo"}));

  // The first decoding step of the stream: the blank token and zero states. (The probe's
  // encoder run came before the recorder was installed.)
  ASSERT_GE(predictor->firstInputs.size(), 2u);
  EXPECT_EQ(predictor->roles[1], "decoder");
  EXPECT_EQ(predictor->firstInputs[1].at("token"), 1024);
  EXPECT_EQ(predictor->firstInputs[1].at("h_in"), 0);
  EXPECT_EQ(predictor->firstInputs[1].at("c_in"), 0);
}

// A frame yields at most ten tokens. On frames 30 and 86 the script keeps answering with a token
// instead of a blank, so the limit is what ends them, giving 2 × 10 timings.
TEST_F(NemotronTest, TokenTimingsAndSymbolLimit) {
  FrameScript script;
  // Frame 2 of the fourth chunk of 28 frames: 86 × 0.08 = 6.88 s; said twice on that frame.
  script.first = {{86, 5}, {30, 7}};
  script.second = {{86, 6}, {30, 8}};
  auto options = NemotronModelOptions{};
  options.script = script;
  auto manager = make(options);
  int partials = 0;
  manager->setPartialTranscriptCallback([&](const std::string&) { ++partials; });
  feed(*manager, 4 * 35840);
  manager->processBufferedAudio();
  const auto timings = manager->getTokenTimings();
  // Frame 30 alternates 7 and 8 until the tenth token; frame 86 likewise.
  ASSERT_EQ(timings.size(), 20u);
  EXPECT_EQ(timings[0].tokenId, 7);
  EXPECT_EQ(timings[1].tokenId, 8);
  // U+2581 is the SentencePiece mark for the start of a word. Timings keep it, while the finished
  // text has spaces.
  EXPECT_EQ(timings[0].token, "\u2581w7");
  // The tenth token still lies on frame 30, at 2.4 s: tokens said on one frame share its start
  // time.
  EXPECT_DOUBLE_EQ(timings[9].startTime, 30 * 0.08);
  for (std::size_t i = 10; i < 20; ++i) {
    EXPECT_NEAR(timings[i].startTime, 6.88, 1e-9);
    EXPECT_NEAR(timings[i].endTime, 6.96, 1e-9);
    EXPECT_EQ(timings[i].confidence, 1.0f);
  }
  EXPECT_EQ(partials, 2);  // only the two chunks that emitted tokens
}

TEST_F(NemotronTest, ChunkingFinishingAndResetting) {
  auto manager = make(smallModels(wordsEveryOtherFrame()));
  EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (560ms)");
  // The whole chunk is recognized, but process() returns empty text; its words come out of
  // finish() below. Half a chunk, 4480 samples, stays queued.
  EXPECT_EQ(manager->process(*monoBuffer(audio(kSmallChunk * 3 / 2))), "");
  EXPECT_EQ(manager->processedChunks(), 1);
  EXPECT_EQ(manager->pendingSampleCount(), kSmallChunk / 2);
  feed(*manager, kSmallChunk / 2);
  manager->processBufferedAudio();
  EXPECT_EQ(manager->pendingSampleCount(), 0u);

  // 100 samples finish as one padded chunk; the timings of the utterance come back.
  feed(*manager, 100);
  const auto before = manager->getTokenTimings();
  const auto finished = manager->finishWithTokenTimings();
  EXPECT_EQ(manager->processedChunks(), 3);
  EXPECT_EQ(finished.timings.size(), before.size() + 4);  // frames 14, 16, 18, 20
  EXPECT_TRUE(manager->getTokenTimings().empty());
  EXPECT_EQ(finished.text.substr(0, 9), "w200 w202");
  EXPECT_EQ(manager->finish(), "");  // nothing pending, nothing accumulated

  // The stream goes on after finish: timings keep counting; after reset they restart.
  feed(*manager, kSmallChunk);
  manager->processBufferedAudio();
  // Three chunks used up frames 0 to 20, so this one starts at 21 and its first even frame is 22.
  // Had the empty finish() run a padded chunk, the first token would be at frame 28.
  EXPECT_NEAR(manager->getTokenTimings().front().startTime, 22 * 0.08, 1e-9);
  manager->reset();
  feed(*manager, kSmallChunk);
  manager->processBufferedAudio();
  EXPECT_NEAR(manager->getTokenTimings().front().startTime, 0.0, 1e-9);

  // Without models, reset() and reading the transcript are allowed while recognizing throws. The
  // audio of the refused process() does not stay in the queue.
  StreamingNemotronAsrManager unloaded;
  EXPECT_EQ(unloaded.getPartialTranscript(), "");
  EXPECT_NO_THROW(unloaded.reset());
  EXPECT_THROW(unloaded.processBufferedAudio(), ASRError);
  EXPECT_THROW(unloaded.finish(), ASRError);
  EXPECT_THROW(unloaded.process(*monoBuffer(audio(10))), ASRError);
  EXPECT_EQ(unloaded.pendingSampleCount(), 0u);
}

// finish() must work through all whole chunks and not just the padded rest. The same 22400 samples
// go both ways: two chunks beforehand and a padded half at the end, or all three inside
// finishWithTokenTimings().
TEST_F(NemotronTest, FinishRecognizesEveryPendingChunk) {
  const std::size_t samples = kSmallChunk * 5 / 2;
  auto stepwise = make(smallModels(wordsEveryOtherFrame()));
  feed(*stepwise, samples);
  stepwise->processBufferedAudio();
  const auto expected = stepwise->finishWithTokenTimings();

  auto direct = make(smallModels(wordsEveryOtherFrame()));
  feed(*direct, samples);
  const auto result = direct->finishWithTokenTimings();
  EXPECT_EQ(result.text, expected.text);
  EXPECT_EQ(result.timings, expected.timings);
  EXPECT_EQ(direct->processedChunks(), 3);
  EXPECT_EQ(result.timings.size(), 11u);  // every other frame of three 7-frame chunks
}

// Audio appended while a chunk is inside its encoder prediction is queued at once, and the
// same run goes on to recognize it: a run ends only when less than a chunk is pending.
TEST_F(NemotronTest, AppendingDoesNotWaitForAPrediction) {
  auto reference = make(smallModels(wordsEveryOtherFrame()));
  feed(*reference, kSmallChunk);
  reference->processBufferedAudio();
  feed(*reference, kSmallChunk, kSmallChunk);
  reference->processBufferedAudio();

  auto manager = make(smallModels(wordsEveryOtherFrame()));
  auto held = std::make_shared<HeldPredictor>("encoder");
  // Installed after make(), because loading runs the encoder once as a probe and that prediction
  // would be the one held.
  manager->setModelPredictor(held);
  feed(*manager, kSmallChunk);
  std::thread worker([&] { manager->processBufferedAudio(); });
  // EXPECT and not ASSERT: a fatal failure would leave the test while the thread is still
  // joinable, and its destructor would then terminate the process.
  EXPECT_TRUE(held->waitUntilHeld());
  feed(*manager, kSmallChunk, kSmallChunk);
  held->release();
  worker.join();
  EXPECT_TRUE(held->wasReleased());
  EXPECT_EQ(manager->processedChunks(), 2);
  EXPECT_EQ(manager->pendingSampleCount(), 0u);
  EXPECT_EQ(manager->getTokenTimings(), reference->getTokenTimings());
  EXPECT_EQ(manager->finish(), reference->finish());
}

// Streams opened on one loaded model share it and none of their state: interleaved, each
// gives what a stream of its own models gives.
TEST_F(NemotronTest, StreamsShareOneLoadOfTheirModels) {
  auto reference = make(smallModels(wordsEveryOtherFrame()));
  feed(*reference, kSmallChunk * 2);
  const auto expected = reference->finishWithTokenTimings();

  auto first = make(smallModels(wordsEveryOtherFrame()));
  StreamingNemotronAsrManager second;
  EXPECT_EQ(second.models(), nullptr);
  EXPECT_THROW(second.loadFromShared(nullptr), ASRError);
  // The shared models bring their geometry along, so this stream names itself 560 ms without
  // loading a folder.
  second.loadFromShared(first->models());
  EXPECT_EQ(second.models(), first->models());
  EXPECT_EQ(second.displayName(), "Nemotron 0.6B (560ms)");
  for (auto* manager : {first.get(), &second}) feed(*manager, kSmallChunk);
  for (auto* manager : {first.get(), &second}) manager->processBufferedAudio();
  // The order is reversed for the second chunk, so state kept in the shared models and not in the
  // stream would reach the wrong stream.
  for (auto* manager : {&second, first.get()}) feed(*manager, kSmallChunk, kSmallChunk);
  for (auto* manager : {&second, first.get()}) {
    const auto result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, expected.text);
    EXPECT_EQ(result.timings, expected.timings);
  }
  // Releasing one stream's models leaves the other's.
  first->cleanup();
  feed(second, kSmallChunk);
  EXPECT_NO_THROW(second.processBufferedAudio());
  EXPECT_EQ(second.processedChunks(), 3);
}

// A chunk takes effect as a whole or not at all. When a prediction fails, the chunk's samples stay
// queued and the caches, decoder state and tokens stay as they were, so the next call repeats it
// and ends where an undisturbed run does.
TEST_F(NemotronTest, FailedChunkIsRecognizedAgainFromTheSameState) {
  const std::size_t samples = kSmallChunk * 3;
  auto clean = make(smallModels(wordsEveryOtherFrame()));
  std::vector<EncoderCall> cleanCalls;
  record(*clean, cleanCalls);
  feed(*clean, samples);
  clean->processBufferedAudio();

  // Chunks 0 and 1 take 1 + 7 × 2 + 4 × 2 and 1 + 7 × 2 + 3 × 2 (or + 4 × 2) predictions;
  // fail inside chunk 2 at its encoder and at decoding steps before and after its tokens.
  auto counter = make(smallModels(wordsEveryOtherFrame()));
  auto counting = std::make_shared<RecordingPredictor>();
  counter->setModelPredictor(counting);
  feed(*counter, kSmallChunk * 2);
  counter->processBufferedAudio();
  // Predictions are numbered from 1. The counting run covers chunks 0 and 1, so the next number is
  // the encoder of chunk 2.
  const int chunk2 = static_cast<int>(counting->roles.size()) + 1;

  for (int failAt : {chunk2, chunk2 + 1, chunk2 + 4, chunk2 + 9}) {
    auto manager = make(smallModels(wordsEveryOtherFrame()));
    std::vector<EncoderCall> calls;
    record(*manager, calls);
    manager->setModelPredictor(std::make_shared<RecordingPredictor>(failAt));
    feed(*manager, samples);
    EXPECT_THROW(manager->processBufferedAudio(), std::runtime_error) << failAt;
    EXPECT_EQ(manager->processedChunks(), 2);
    EXPECT_EQ(manager->pendingSampleCount(), kSmallChunk);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getTokenTimings(), clean->getTokenTimings()) << failAt;
    // Still three callbacks, although chunk 2 was tried twice. When a decoding step fails its
    // encoder has already run, so the callback has to wait until the chunk is decoded.
    ASSERT_EQ(calls.size(), cleanCalls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].mel, cleanCalls[i].mel) << failAt << " chunk " << i;
      EXPECT_EQ(calls[i].cacheLen, cleanCalls[i].cacheLen) << failAt << " chunk " << i;
      EXPECT_EQ(calls[i].base, cleanCalls[i].base);
    }
  }
}

// A fused model takes the place of separate decoder and joint calls. One recognizer loads a folder
// with it and then one without, so a fused model left over from the first load would show up as a
// "fused" call in the second pass.
TEST_F(NemotronTest, FusedModelBelongsToItsFolder) {
  auto fusedOptions = smallModels(wordsEveryOtherFrame());
  fusedOptions.fusedModel = true;
  const auto fusedFolder = folder(fusedOptions);
  const auto plainFolder = folder(smallModels(wordsEveryOtherFrame()));

  StreamingNemotronAsrManager manager;
  auto predictor = std::make_shared<RecordingPredictor>();
  manager.setModelPredictor(predictor);
  std::vector<std::vector<TokenTiming>> results;
  for (const auto& path : {fusedFolder, plainFolder}) {
    predictor->roles.clear();
    manager.loadModels(path);
    manager.reset();
    feed(manager, kSmallChunk * 2);
    manager.processBufferedAudio();
    const bool fused = path == fusedFolder;
    const auto count = [&](const char* role) {
      return std::count(predictor->roles.begin(), predictor->roles.end(), role);
    };
    EXPECT_EQ(count("fused") > 0, fused);
    EXPECT_EQ(count("joint") > 0, !fused);
    results.push_back(manager.finishWithTokenTimings().timings);
  }
  EXPECT_EQ(results[0], results[1]);

  // A fused model without "h_out" fails even on a blank frame.
  auto broken = smallModels();
  broken.fusedModel = true;
  broken.fusedWithoutHOut = true;
  auto failing = make(broken);
  feed(*failing, kSmallChunk);
  try {
    failing->processBufferedAudio();
    ADD_FAILURE();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "Fused decoder_joint failed");
  }
}

TEST_F(NemotronTest, EncoderProbeOutputTypesAndMissingLengthCache) {
  // An encoder that returns nothing but zeros is refused while loading, before any audio is taken.
  auto zero = smallModels();
  zero.zeroEncoder = true;
  StreamingNemotronAsrManager manager;
  try {
    manager.loadModels(folder(zero));
    ADD_FAILURE();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.errorCase(), ASRError::Case::encoderInstantiationFailed);
    EXPECT_NE(e.message().find("returned all-zero output on a load-time probe"), std::string::npos);
  }

  auto half = smallModels(wordsEveryOtherFrame());
  half.float16Encoder = true;
  auto halfManager = make(half);
  auto reference = make(smallModels(wordsEveryOtherFrame()));
  for (auto* m : {halfManager.get(), reference.get()}) {
    feed(*m, kSmallChunk * 2);
    m->processBufferedAudio();
  }
  EXPECT_EQ(halfManager->getTokenTimings(), reference->getTokenTimings());
  // Keeps the comparison above from passing on two empty lists.
  EXPECT_FALSE(reference->getTokenTimings().empty());

  // Without "cache_len_out" the old length cache is fed again.
  auto noLength = smallModels();
  noLength.cacheLenOutput = false;
  auto stuck = make(noLength);
  std::vector<EncoderCall> calls;
  record(*stuck, calls);
  feed(*stuck, kSmallChunk * 3);
  stuck->processBufferedAudio();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_EQ(call.cacheLen, 1);
}

// A folder without "metadata.json" keeps the configuration the recognizer has, whether it came
// from the constructor or from a folder loaded before.
TEST_F(NemotronTest, FolderWithoutMetadataKeepsTheConfiguration) {
  StreamingNemotronAsrManager fresh;
  fresh.loadModels(folder(NemotronModelOptions{}));
  EXPECT_EQ(fresh.config().chunkMelFrames, 224);
  EXPECT_EQ(fresh.config().chunkSamples(), 35840);

  auto plain = smallModels(wordsEveryOtherFrame());
  // The model files keep their 560 ms shapes; just the metadata goes. If the recognizer fell back
  // to its defaults, the 8960 samples fed below would be a quarter of a 35840-sample chunk and
  // none would be processed.
  plain.metadataJson.reset();
  auto reloaded = make(smallModels(wordsEveryOtherFrame()));
  reloaded->loadModels(folder(plain));
  EXPECT_EQ(reloaded->displayName(), "Nemotron 0.6B (560ms)");
  EXPECT_EQ(reloaded->config().chunkSamples(), static_cast<std::int64_t>(kSmallChunk));
  EXPECT_EQ(reloaded->config().decoderHidden, 8);
  feed(*reloaded, kSmallChunk);
  reloaded->processBufferedAudio();
  EXPECT_EQ(reloaded->processedChunks(), 1);
}

TEST_F(NemotronTest, BadMetadataFailsTheLoadAndKeepsTheConfiguration) {
  auto bad = smallModels();
  // 400 carried frames cannot fit into a total of 65. The load has to fail without replacing the
  // configuration, which still shows 224 afterwards.
  bad.metadataJson = R"({"pre_encode_cache": 400, "total_mel_frames": 65})";
  StreamingNemotronAsrManager manager;
  EXPECT_THROW(manager.loadModels(folder(bad)), ASRError);
  EXPECT_EQ(manager.config().chunkMelFrames, 224);
  EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");

  // A recognizer loads its default chunk size's folder from the models root.
  const auto root = dir_.path() / "root";
  // The folder is found by the default size of 2240 ms, but its metadata describes 560 ms, and the
  // metadata decides the geometry.
  writeNemotronStreamingFolder(root / "nemotron-streaming" / "2240ms", smallModels());
  StreamingNemotronAsrManager fromRoot;
  fromRoot.loadModels(root, nullptr, {});
  EXPECT_EQ(fromRoot.displayName(), "Nemotron 0.6B (560ms)");
}

// The callback runs inside processBufferedAudio(), and calling the recognizer from there throws.
// By then the chunk is complete, so unlike after a failed prediction it is counted and its samples
// have left the queue.
TEST_F(NemotronTest, CallbackCallingBackIsAnError) {
  auto manager = make(smallModels(wordsEveryOtherFrame()));
  manager->setPartialTranscriptCallback([&](const std::string&) { manager->reset(); });
  feed(*manager, kSmallChunk);
  EXPECT_ANY_THROW(manager->processBufferedAudio());
  EXPECT_EQ(manager->processedChunks(), 1);
  EXPECT_EQ(manager->pendingSampleCount(), 0u);
}

}  // namespace
}  // namespace drovan
