/*
 * Drives streaming and whole-utterance synthesis over generated model packs whose outputs can be
 * computed by hand. Calls find their models through a store bound on the thread or through a store
 * passed as an argument. A text is split into chunks, each chunk is conditioned after the voice,
 * and frames follow until end of speech plus a tail, the word limit, or a full cache. The tests
 * check frame counts against those three endings, compare samples with the latent, noise and
 * decoder arithmetic, and verify that streams can be cancelled or dropped midway. Whole utterances
 * are compared with the joined stream for the same seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "PocketTtsTestFiles.h"
#include "PocketTtsTestModels.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsGenerationState.h"
#include "TTS/PocketTTS/PocketTtsModelStore.h"
#include "TTS/PocketTTS/PocketTtsSession.h"
#include "TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "TTS/PocketTTS/PocketTtsTextChunking.h"
#include "TTS/Shared/AudioPostProcessor.h"
#include "TTS/Subword/SubwordTokenizer.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "mlmodel/MilWriter.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace pocket_synthesizer_test {
namespace {

namespace S = PocketTtsSynthesizer;
using Lang = PocketTtsLanguage;

// "none" marks a stream that ended normally. A failed stream keeps its earlier frames next to the
// message, which lets a test check both how many fitted and why it stopped.
struct Collected {
  std::vector<S::AudioFrame> frames;
  std::string error = "none";
};

// Pulls frames on the calling thread until the stream ends or throws. Several streams can be open
// at once and be collected one after another.
Collected collect(const S::FrameStream& stream) {
  Collected out;
  try {
    for (auto frame = stream.next(); frame; frame = stream.next()) out.frames.push_back(*frame);
  } catch (const PocketTTSError& error) {
    out.error = error.message();
  }
  return out;
}

std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const PocketTTSError& error) {
    return error.message();
  }
  return "no error";
}

// Tokens the conditioner receives for a one-chunk text.
std::int64_t chunkTokens(const std::string& text) {
  const SentencePieceTokenizer tokenizer(pockettest::tinyTokenizerModel());
  // The budget 509 is 511 − 2, for the voice "alba" at cache position 2. The check below guards
  // the callers, whose position arithmetic holds only when the text stays in a single chunk.
  const auto chunks = S::chunkText(text, tokenizer, 509, 50, 2, Lang::english, 512);
  EXPECT_EQ(chunks.size(), 1u) << text;
  // The prepared text is counted, not the raw one, because preparation may change it before it is
  // encoded.
  const auto prepared = S::prepareChunkText(chunks[0].text, false, Lang::english);
  return static_cast<std::int64_t>(tokenizer.encode(prepared.text).size());
}

// A cloned voice of `frames` prompt frames (its cache position is frames + 1).
PocketTtsVoiceData clonedVoice(std::int64_t frames) {
  PocketTtsVoiceData voice;
  voice.promptLength = frames;
  voice.audioPrompt.assign(static_cast<std::size_t>(frames * 1024), 0.25f);
  return voice;
}

class PocketTtsSynthesizerTest : public ::testing::Test {
 protected:
  // A loaded english "gpu" store over a pack of computing models; the voice "alba" sits at
  // cache position 2.
  PocketTtsModelStore& loadStore(const pockettest::GenerationPack& pack = {}) {
    // A directory per store, so packs with different settings can be loaded side by side in one
    // test.
    const auto cache = dir_.path() / ("cache" + std::to_string(stores_.size()));
    pockettest::writeGenerationPack(
        cache / "Models" / "pocket-tts" / PocketTtsLanguages::repoSubdirectory(Lang::english),
        pack);
    stores_.push_back(std::make_unique<PocketTtsModelStore>(
        Lang::english, cache, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu,
        PocketTtsComputeUnits{}));
    // The store is loaded before it is handed out; an unloaded store would fail with "PocketTTS
    // constants not loaded".
    stores_.back()->loadIfNeeded();
    return *stores_.back();
  }
  std::size_t logCount(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& record : capture_.records())
      n += record.message.find(fragment) != std::string::npos;
    return n;
  }

  testsupport::LoopbackHub hub_;
  foundation::TemporaryDirectory dir_;
  oslog::LogCapture capture_;
  // Last member, so stores are destroyed before the directory that holds their files. Holding them
  // by pointer keeps returned references valid as more stores are added.
  std::vector<std::unique_ptr<PocketTtsModelStore>> stores_;
};

// The missing store is reported before the arguments are looked at: the same call with a token
// limit of 0 fails for the store first, and for the limit only once a store is bound.
TEST_F(PocketTtsSynthesizerTest, EveryOperationNeedsABoundStoreFirst) {
  const std::string message = "PocketTtsSynthesizer requires a model store context.";
  EXPECT_EQ(errorText([] { S::synthesize("Hi.", "alba", {}, {}, false, 0, Lang::english); }),
            message);
  EXPECT_EQ(errorText([] {
              S::synthesizeStreaming("Hi.", PocketTtsVoiceData{}, {}, {}, 0, Lang::english);
            }),
            message);
  auto& store = loadStore();
  {
    S::ModelStoreBinding bound(store);
    EXPECT_EQ(S::modelStoreContext(), &store);
    EXPECT_EQ(errorText([] { S::synthesize("Hi.", "alba", {}, {}, false, 0, Lang::english); }),
              "PocketTTS maxTokensPerChunk must be greater than zero");
  }
  // The binding ended with its scope, so the context is empty again.
  EXPECT_EQ(S::modelStoreContext(), nullptr);

  PocketTtsModelStore unloaded(Lang::english, dir_.path() / "empty", PocketTtsPrecision::fp16,
                               PocketTtsModelPlacement::gpu, {});
  S::ModelStoreBinding bound(unloaded);
  EXPECT_EQ(errorText([] {
              S::synthesizeStreaming("Hi.", PocketTtsVoiceData{}, {}, {}, 512, Lang::english);
            }),
            "PocketTTS constants not loaded");
}

TEST_F(PocketTtsSynthesizerTest, TwoStoresOnOneThreadEachSpeakWithTheirOwnModels) {
  pockettest::GenerationPack neverEnds;
  // NaN keeps end of speech from ever being detected, so only the word limit or the cache can end
  // this store's streams.
  neverEnds.eosOffset = NAN;
  auto& endsAtOnce = loadStore();               // a short chunk: 3 + 2 tail frames
  auto& runsToTheLimit = loadStore(neverEnds);  // one word: (1 + 2) × 12.5 frames
  // A store bound on the thread decides nothing for a call that is given its store.
  S::ModelStoreBinding bound(endsAtOnce);
  // Both streams are open before either is read, so a store kept per thread and not per call would
  // show up as equal frame counts. The limit of 37.5 frames is cut to 37.
  auto longer =
      S::synthesizeStreaming(runsToTheLimit, "Hello.", "alba", 0.0f, 1, 512, Lang::english);
  auto shorter = S::synthesizeStreaming(endsAtOnce, "Hello.", "alba", 0.0f, 1, 512, Lang::english);
  EXPECT_EQ(collect(longer).frames.size(), 37u);
  EXPECT_EQ(collect(shorter).frames.size(), 5u);
  EXPECT_EQ(S::synthesize(runsToTheLimit, "Hello.", "alba", 0.0f, 1, false, 512, Lang::english)
                .frameCount,
            37);
  EXPECT_EQ(
      S::synthesize(endsAtOnce, "Hello.", "alba", 0.0f, 1, false, 512, Lang::english).frameCount,
      5);
  // Sessions made with an explicit store must keep to it too, although endsAtOnce is still the
  // store bound on the thread.
  auto first =
      S::makeSession(runsToTheLimit, runsToTheLimit.voiceData("alba"), 0.0f, 1, Lang::english);
  auto second = S::makeSession(endsAtOnce, endsAtOnce.voiceData("alba"), 0.0f, 1, Lang::english);
  for (auto* session : {first.get(), second.get()}) {
    session->enqueue("Hello.");
    session->finish();
  }
  EXPECT_EQ(collect(first->frames()).frames.size(), 37u);
  EXPECT_EQ(collect(second->frames()).frames.size(), 5u);
}

TEST_F(PocketTtsSynthesizerTest, EndOfSpeechTailsAndWordLimit) {
  const std::string shortText = "Hello there.";
  const std::string longText = "One two three four five six.";
  // The frame total is the step where speech ends plus the tail: 10 + 3 = 13 and 10 + 5 = 15. The
  // step that detects the end is already the first frame of the tail.
  struct Case {
    std::string text;
    float logitAtStep10;  // the logit is step − 10 + this; NaN never ends the speech
    std::size_t frames;
  };
  const std::vector<Case> cases = {
      {longText, 0.5f, 13},            // end of speech at step 10, tail 1 + 2
      {shortText, 0.5f, 15},           // short chunk: tail 3 + 2
      {longText, 0.0f, 14},            // exactly −4 at step 10 is not the end: step 11
      {"Three words here.", NAN, 62},  // (3 + 2) × 12.5 frames, then the chunk just ends
  };
  for (const auto& c : cases) {
    // Conditioning ends here, after the voice's 2 positions and the text's tokens, and step 0
    // generates from this position.
    const auto position = 2 + chunkTokens(c.text);
    pockettest::GenerationPack pack;
    // The logit grows by one per step, and speech ends when it rises above −4. The offset makes it
    // logitAtStep10 − 4 at step 10: with 0.5 it is −4.5 at step 9 and −3.5 at step 10, which ends
    // speech; with 0 it is exactly −4 at step 10 and passes only at step 11, as −3.
    pack.eosOffset = static_cast<float>(position + 10) - (c.logitAtStep10 - 4.0f);
    S::ModelStoreBinding bound(loadStore(pack));
    const auto got = collect(S::synthesizeStreaming(c.text, "alba", 0.0f, 1, 512, Lang::english));
    EXPECT_EQ(got.error, "none") << c.text;
    ASSERT_EQ(got.frames.size(), c.frames) << c.text << " " << c.logitAtStep10;
    for (std::size_t i = 0; i < got.frames.size(); ++i) {
      const auto& frame = got.frames[i];
      EXPECT_EQ(frame.frameIndex, static_cast<std::int64_t>(i));
      EXPECT_EQ(frame.chunkIndex, 0);
      EXPECT_EQ(frame.chunkCount, 1);
      // Plain streaming has no utterances, so the index stays empty and not 0.
      EXPECT_FALSE(frame.utteranceIndex.has_value());
      // At 24000 samples per second, 1920 samples are 80 ms. This is where the 12.5 frames per
      // second in the word limit come from.
      ASSERT_EQ(frame.samples.size(), 1920u);
    }
  }
  // The counts run over all four cases: two end at step 10, one at step 11, and the NaN case logs
  // no end of speech.
  EXPECT_EQ(logCount("Stream chunk 1 EOS at step 10"), 2u);
  EXPECT_EQ(logCount("Stream chunk 1 EOS at step 11"), 1u);
}

TEST_F(PocketTtsSynthesizerTest, CacheExhaustionEndsTheStreamAfterTheFramesThatFit) {
  const std::string text = "Hello.";
  const auto tokens = chunkTokens(text);
  pockettest::GenerationPack neverEnds;
  neverEnds.eosOffset = NAN;
  pockettest::GenerationPack endsAtOnce;  // end of speech at step 0: tail of 5 frames
  const struct {
    // The cache position after voice and text are conditioned. A frame takes one position, so 512
    // − position frames fit: 12 from 500, 3 from 509, 5 from 507 and none from 512.
    std::int64_t position;
    pockettest::GenerationPack pack;
    std::size_t frames;
    bool fails;
  } cases[] = {
      {500, neverEnds, 12, true},   // 12 free positions, no end of speech
      {509, endsAtOnce, 3, true},   // 3 free positions, the tail needs 5
      {507, endsAtOnce, 5, false},  // exactly the tail fits
      {512, endsAtOnce, 0, true},   // full before the first frame
  };
  for (const auto& c : cases) {
    S::ModelStoreBinding bound(loadStore(c.pack));
    // Solved backwards: the prompt frames, one BOS vector and the text's tokens add up to
    // c.position.
    const auto voice = clonedVoice(c.position - 1 - tokens);
    const auto got = collect(S::synthesizeStreaming(text, voice, 0.0f, 1, 512, Lang::english));
    EXPECT_EQ(got.frames.size(), c.frames) << c.position;
    // Frames that fitted are delivered before the error. At 507 the last tail frame takes the last
    // position, and that is a normal end.
    EXPECT_EQ(got.error, c.fails ? "PocketTTS generation exhausted the KV cache before completing "
                                   "the text: conditioning ended at position " +
                                       std::to_string(c.position) + ", capacity 512"
                                 : "none")
        << c.position;
  }
}

TEST_F(PocketTtsSynthesizerTest, ChunksRestartFrameIndicesWhileTheMimiStateRunsOn) {
  S::ModelStoreBinding bound(loadStore());  // every chunk ends speech at once
  const std::string text =
      "The first sentence is here. The second one follows it. A third closes the text.";
  // A limit of 8 tokens forces the text into several chunks.
  const auto got = collect(S::synthesizeStreaming(text, "alba", 0.0f, 1, 8, Lang::english));
  ASSERT_EQ(got.error, "none");
  ASSERT_FALSE(got.frames.empty());
  // The count is read from the first frame and then required of all the others, so it has to be
  // known before generation begins.
  const auto chunkCount = got.frames.front().chunkCount;
  ASSERT_GT(chunkCount, 1);
  std::int64_t expectedChunk = 0;
  std::int64_t expectedFrame = 0;
  for (std::size_t k = 0; k < got.frames.size(); ++k) {
    const auto& frame = got.frames[k];
    // Moves the expectation on by one chunk only, so a skipped or repeated chunk fails the
    // comparison that follows.
    if (frame.chunkIndex != expectedChunk) {
      ++expectedChunk;
      expectedFrame = 0;
    }
    EXPECT_EQ(frame.chunkIndex, expectedChunk);
    EXPECT_EQ(frame.frameIndex, expectedFrame++);
    EXPECT_EQ(frame.chunkCount, chunkCount);
    // Temperature 0: the latent is the BOS embedding (i / 2), and the decoder adds 4 per frame
    // decoded so far, across chunks.
    EXPECT_EQ(frame.samples[0], 4.0f * static_cast<float>(k)) << k;
    // The decoder repeats the 32 latent values, so sample 33 shows latent value 1, which is 0.5.
    EXPECT_EQ(frame.samples[33], 0.5f + 4.0f * static_cast<float>(k)) << k;
  }
  // Without this check, a stream that stopped before its last chunk would pass the loop.
  EXPECT_EQ(expectedChunk, chunkCount - 1);
  EXPECT_EQ(logCount("Stream chunk " + std::to_string(chunkCount) + "/" +
                     std::to_string(chunkCount) + ": '"),
            1u);
}

TEST_F(PocketTtsSynthesizerTest, OutputsOfEitherPrecisionAndAnUnnamedLatentGiveTheSameFrames) {
  std::vector<std::vector<S::AudioFrame>> runs;
  // Four packs cover float32 and float16 outputs, each with and without a named latent. The first,
  // float32 with a name, is the reference, and at temperature 0 the samples have to match exactly.
  for (const bool float16 : {false, true}) {
    for (const bool named : {true, false}) {
      pockettest::GenerationPack pack;
      pack.float16 = float16;
      pack.namedLatent = named;
      S::ModelStoreBinding bound(loadStore(pack));
      const auto got =
          collect(S::synthesizeStreaming("Hello there.", "alba", 0.0f, 3, 512, Lang::english));
      EXPECT_EQ(got.error, "none");
      runs.push_back(got.frames);
    }
  }
  ASSERT_EQ(runs[0].size(), 5u);
  for (std::size_t r = 1; r < runs.size(); ++r) {
    ASSERT_EQ(runs[r].size(), runs[0].size()) << r;
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
      EXPECT_EQ(runs[r][i].samples, runs[0][i].samples) << r << " " << i;
    }
  }
}

TEST_F(PocketTtsSynthesizerTest, SeedsMakeTheNoiseRepeatable) {
  S::ModelStoreBinding bound(loadStore());
  const auto run = [](std::optional<std::uint64_t> seed) {
    return collect(S::synthesizeStreaming("Hello there.", "alba", 0.7f, seed, 512, Lang::english))
        .frames;
  };
  const auto first = run(42);
  const auto again = run(42);
  ASSERT_EQ(first.size(), 5u);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].samples, again[i].samples);
  EXPECT_NE(run(43)[0].samples, first[0].samples);
  // Without a seed, two runs must differ, so the noise is not drawn from a fixed default seed.
  EXPECT_NE(run(std::nullopt)[0].samples, run(std::nullopt)[0].samples);

  // The first frame's latent is the BOS embedding plus the first 32 noise values drawn.
  SeededRNG rng(42);
  // Drawing from a fresh generator with the same seed reproduces the first frame's noise, which
  // shows that nothing else draws from the generator before it.
  const auto noise = S::flowNoise(rng, 0.7f);
  for (int j = 0; j < 32; ++j) {
    EXPECT_FLOAT_EQ(first[0].samples[static_cast<std::size_t>(j)], 0.5f * j + noise[j]) << j;
  }
}

TEST(PocketTtsFlowNoiseTest, GaussianScaledBySquareRootOfTemperature) {
  SeededRNG silent(1);
  // Temperature 0 has to give exact zeros, because other tests compare samples for equality at
  // that setting.
  for (const float value : S::flowNoise(silent, 0.0f, 64)) EXPECT_EQ(value, 0.0f);
  for (const float temperature : {0.3f, 0.7f}) {
    SeededRNG rng(7);
    const auto noise = S::flowNoise(rng, temperature, 40000);
    double sum = 0, squares = 0;
    for (const float value : noise) {
      ASSERT_TRUE(std::isfinite(value));
      sum += value;
      squares += static_cast<double>(value) * value;
    }
    const double mean = sum / noise.size();
    EXPECT_NEAR(mean, 0.0, 0.02);
    // The variance equals the temperature, so the standard deviation is its square root. The
    // tolerance scales with it: 0.019 at 0.3 and 0.031 at 0.7, over 40000 values.
    EXPECT_NEAR(squares / noise.size() - mean * mean, temperature, 0.03 * temperature + 0.01);
  }
  // Two draws per value.
  SeededRNG a(5), b(5);
  S::flowNoise(a, 1.0f, 3);
  // Three values cost six bounded draws. Both generators must then give the same next number;
  // another number of draws per value would change all later frames for a given seed.
  for (int i = 0; i < 6; ++i) b.next((1u << 24) + 1);
  EXPECT_EQ(a.next(), b.next());
}

TEST_F(PocketTtsSynthesizerTest, FlowDecoderOutputsAreReadByTypeAndLength) {
  // latent_final = the first `width` transformer values + noise, float16.
  const auto decoder = [&](std::int64_t width) {
    mlmodel::MilWriter w;
    // The slice of this input is what reaches the output. The folder name carries the width, so
    // the two decoders do not share files.
    auto transformer = w.input("transformer_out", mlmodel::DataType::float32, {1, 1024});
    w.input("latent_init", mlmodel::DataType::float32, {1, 32});
    auto head = w.op("slice_by_index", {{"x", transformer},
                                        {"begin", mlmodel::MilWriter::ints({0, 0})},
                                        {"end", mlmodel::MilWriter::ints({1, width})}});
    auto half = w.op("cast", {{"x", head}, {"dtype", mlmodel::MilWriter::s("fp16")}},
                     mlmodel::Out{mlmodel::DataType::float16, std::vector<std::int64_t>{1, width}});
    w.output("latent_final", half, std::vector<std::int64_t>{1, width});
    const auto folder = dir_.path() / ("flow" + std::to_string(width) + ".mlmodelc");
    w.write(folder);
    return coreml::MLModel::load(folder);
  };
  auto transformer =
      coreml::MLMultiArray::make({1, 1, 1024}, coreml::MLMultiArrayDataType::float16);
  // Quarter steps up to 255.75 are exact in half precision, so the expected latent[31] = 31 / 4 =
  // 7.75 can be compared without a tolerance.
  for (std::int64_t i = 0; i < 1024; ++i) transformer->setNumber(i, static_cast<double>(i) / 4);
  SeededRNG rng(3);
  // The row arrives as float16 with shape [1, 1, 1024], while the model takes float32 [1, 1024],
  // so the values are converted on the way in and the half-precision latent on the way out.
  const auto latent = S::runFlowDecoder(*transformer, *decoder(32), 0.0f, rng);
  ASSERT_EQ(latent.size(), 32u);
  EXPECT_EQ(latent[31], 7.75f);
  EXPECT_EQ(errorText([&] { S::runFlowDecoder(*transformer, *decoder(16), 0.0f, rng); }),
            "model output holds 16 values, expected at least 32");
  // An input row that is too short is refused by its length as well, with 1024 as the minimum.
  auto shortRow = coreml::MLMultiArray::make({1, 1, 1000}, coreml::MLMultiArrayDataType::float16);
  EXPECT_EQ(errorText([&] { S::runFlowDecoder(*shortRow, *decoder(32), 0.0f, rng); }),
            "model output holds 1000 values, expected at least 1024");
}

TEST_F(PocketTtsSynthesizerTest, WholeUtteranceJoinsFramesAndEncodesWav) {
  S::ModelStoreBinding bound(loadStore());
  const std::string text = "The first sentence is here. The second one follows it.";
  // The same text, seed, temperature and token limit are used three times, so the two whole
  // utterances can be compared sample by sample with the stream.
  const auto frames = collect(S::synthesizeStreaming(text, "alba", 0.7f, 9, 8, Lang::english));
  const auto plain = S::synthesize(text, "alba", 0.7f, 9, false, 8, Lang::english);
  const auto deEssed = S::synthesize(text, "alba", 0.7f, 9, true, 8, Lang::english);
  // A chunk that ends speech at once gives at most 5 frames, so more than 5 means that several
  // chunks are being joined.
  ASSERT_GT(frames.frames.size(), 5u);
  EXPECT_EQ(plain.frameCount, static_cast<std::int64_t>(frames.frames.size()));
  EXPECT_FALSE(plain.eosStep.has_value());
  std::vector<float> joined;
  for (const auto& frame : frames.frames) {
    joined.insert(joined.end(), frame.samples.begin(), frame.samples.end());
  }
  EXPECT_EQ(plain.samples, joined);
  auto filtered = joined;
  // The fifth argument of synthesize switches this step on, so applying it to the joined frames
  // must give the same samples.
  AudioPostProcessor::applyTtsPostProcessing(filtered, 24000.0f, -3.0f, false);
  EXPECT_EQ(deEssed.samples, filtered);
  EXPECT_NE(deEssed.samples, plain.samples);
  // A 44-byte header, then two bytes for each sample.
  ASSERT_EQ(plain.audio.size(), 44 + 2 * joined.size());
  EXPECT_EQ(std::string(plain.audio.begin(), plain.audio.begin() + 4), "RIFF");
  // The sample rate is stored at byte 24 with the lowest byte first; three bytes are enough for
  // 24000.
  EXPECT_EQ(plain.audio[24] | plain.audio[25] << 8 | plain.audio[26] << 16, 24000);
  // Two lines come from the two synthesize calls; the stream collected above logs neither of
  // these.
  EXPECT_EQ(logCount("Generated " + std::to_string(frames.frames.size()) + " frames in "), 2u);
  EXPECT_EQ(logCount("Audio duration: "), 2u);
}

TEST_F(PocketTtsSynthesizerTest, CancellingOrDroppingTheStreamStopsGeneration) {
  pockettest::GenerationPack neverEnds;
  neverEnds.eosOffset = NAN;
  S::ModelStoreBinding bound(loadStore(neverEnds));
  const std::string text = "One two three four five six seven eight.";
  {
    const auto frames = S::synthesizeStreaming(text, "alba", 0.0f, 1, 512, Lang::english);
    // One frame is read first, so generation is known to be under way when it is cancelled.
    ASSERT_TRUE(frames.next().has_value());
    frames.cancel();
    EXPECT_FALSE(frames.next().has_value());  // ends without an error
  }
  {
    // Dropped after one frame: the producer is cancelled and waited for, and the stream's
    // end is never an error the consumer could miss.
    const auto frames = S::synthesizeStreaming(text, "alba", 0.0f, 1, 512, Lang::english);
    ASSERT_TRUE(frames.next().has_value());
  }
  // Both producers have ended by now, so no late record can be missed, and neither ran on until
  // the cache was full.
  EXPECT_EQ(logCount("exhausted"), 0u);
}

}  // namespace
}  // namespace pocket_synthesizer_test
}  // namespace drovan
