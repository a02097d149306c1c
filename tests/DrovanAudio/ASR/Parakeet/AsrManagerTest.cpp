/*
 * Tests the transcription manager on synthetic models whose output is known beforehand: tb::speak
 * turns token ids and frame positions into samples, and the decoded text must give those tokens
 * back. Bundle options make the models fail on a token, stay silent or report another confidence,
 * so that each path can be told from its result. The tests go from settings and loading through
 * transcribe to runInference, which takes an explicit length policy, and end with the static
 * helpers. Decoding advances the decoder state it is given, so independent runs start from a fresh
 * one.
 */
#include <gtest/gtest.h>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Types/ASRError.h"
#include "AsrManagerTestSupport.h"
#include "Shared/ML/MLArrayCache.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "dispatch/Task.h"
#include "platform/Error.h"

namespace {

using drovan::ASRConfig;
using drovan::ASRError;
using drovan::AsrManager;
using drovan::AsrModelVersion;
using Policy = drovan::AsrManager::InferenceLengthPolicy;
using namespace asrtest;

// Returns the case of the ASRError that the body throws. The fallback after a missing throw is a
// case that no test here expects, so the comparison fails as well; exceptions of other types pass
// through.
ASRError::Case errorCaseOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ASRError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "no ASRError was thrown";
  return ASRError::Case::modelLoadFailed;
}

TEST(AsrManagerTest, DerivedSettingsFollowTheInstalledBundleAndTheOverride) {
  AsrManager empty(ASRConfig(), std::nullopt);
  EXPECT_EQ(empty.decoderLayerCount(), 2);
  EXPECT_TRUE(empty.usesMelChunkContext());
  EXPECT_TRUE(empty.encoderLadderSeconds().empty());
  EXPECT_FALSE(empty.isAvailable());
  // Two layers, to match the decoder layer count that a manager without a bundle reports.
  auto state = drovan::TdtDecoderState::make(2);
  EXPECT_EQ(errorCaseOf([&] { empty.transcribe(std::vector<float>(16000, 0.1f), state); }),
            ASRError::Case::notInitialized);

  auto v3 = bundle();
  auto fused = bundle(AsrModelVersion::tdtCtc110m);
  EXPECT_TRUE(manager(v3)->isAvailable());
  EXPECT_FALSE(manager(v3)->usesMelChunkContext());
  EXPECT_EQ(manager(fused)->decoderLayerCount(), 1);
  EXPECT_TRUE(manager(fused)->isAvailable());  // no separate encoder needed
  EXPECT_TRUE(manager(bundle(AsrModelVersion::v2))->usesMelChunkContext());
  // Without its encoder a v3 bundle is incomplete, while the fused bundle above is available
  // without a separate one.
  auto noEncoder = v3;
  noEncoder.encoder = nullptr;
  EXPECT_FALSE(manager(noEncoder)->isAvailable());

  ASRConfig off;
  // The override is tested against each version's own setting: off for v2, which would use the
  // context, and on for v3, which would not.
  off.melChunkContextOverride = false;
  ASRConfig on;
  on.melChunkContextOverride = true;
  EXPECT_FALSE(manager(bundle(AsrModelVersion::v2), off)->usesMelChunkContext());
  EXPECT_TRUE(manager(v3, on)->usesMelChunkContext());

  auto withLadder = v3;
  // Both entries reuse the full encoder because nothing is run here; the test reads back just the
  // seconds, in the order of the ladder. The mel widths follow from 100 frames a second plus one:
  // 5 s give 501.
  withLadder.encoderLadder = {{5.0, 501, v3.encoder}, {15.0, 1501, v3.encoder}};
  EXPECT_EQ(manager(withLadder)->encoderLadderSeconds(), (std::vector<double>{5.0, 15.0}));
}

TEST(AsrManagerTest, LoadingRefusesSettingsOutsideTheirRanges) {
  ASRConfig config;
  config.sampleRate = 0;  // would divide every duration by zero
  AsrManager m(config, std::nullopt);
  // The constructor took the zero rate without complaint; the check comes with loadModels, which
  // must throw before the bundle counts as installed.
  EXPECT_EQ(errorCaseOf([&] { m.loadModels(bundle()); }), ASRError::Case::processingFailed);
  EXPECT_FALSE(m.isAvailable());
}

TEST(AsrManagerTest, CleanupKeepsTheVocabularyAndLoadingReplacesTheBundle) {
  auto v3 = bundle();
  auto m = manager(v3);
  EXPECT_EQ(m->punctuationTokenIds(),
            (std::set<int>{tb::token("."), tb::token("?"), tb::token("!")}));
  // Cleanup drops the models but not the vocabulary, so transcribing fails from here on while
  // token ids can still be turned into text.
  m->cleanup();
  EXPECT_FALSE(m->isAvailable());
  auto state = freshState(*m);
  EXPECT_EQ(errorCaseOf([&] { m->transcribe(std::vector<float>(16000, 0.1f), state); }),
            ASRError::Case::notInitialized);
  EXPECT_EQ(m->convertTokensToText(ids({"▁hello", "▁world"})), "hello world");

  auto other = v3;
  // The id stays in the vocabulary but no longer spells a question mark, so the punctuation set
  // must be derived anew from the loaded bundle and lose this id.
  other.vocabulary[tb::token("?")] = "▁not";
  m->loadModels(other);
  EXPECT_TRUE(m->isAvailable());
  EXPECT_EQ(m->punctuationTokenIds(), (std::set<int>{tb::token("."), tb::token("!")}));
}

TEST(AsrManagerTest, AFailedLongTranscriptionEndsTheProgressStreamWithItsError) {
  tb::BundleOptions options;
  options.failingToken = tb::token("▁fox");
  auto m = manager(bundle(AsrModelVersion::v3, "failing", options));
  auto first = m->transcriptionProgressStream();
  EXPECT_EQ(first.next(), 0.0);
  auto state = freshState(*m);
  // One sample more than a window sends this through the long path, the one that reports into the
  // progress stream.
  auto samples = tb::speak(tb::sayInOrder(ids({"▁the", "▁fox"}), 1), 240001);
  EXPECT_THROW(m->transcribe(samples, state), ASRError);
  // Progress values may arrive before the error, so the stream is read until it throws; an
  // ordinary end would fail the test.
  EXPECT_THROW(
      {
        while (first.next()) {
        }
      },
      ASRError);
  // A stream opened after the failure starts again at 0.0 and carries nothing over from the failed
  // run.
  auto second = m->transcriptionProgressStream();
  EXPECT_EQ(second.next(), 0.0);
}

TEST(AsrManagerTest, SingleWindowGivesTextTimingsConfidenceAndDuration) {
  auto m = manager(bundle());
  const auto said = ids({"▁hello", ",", "▁world", "<unk>", "."});
  auto samples = tb::speak(tb::sayInOrder(said, 1, 2, 0), 16000);
  auto state = freshState(*m);
  // Clears the variable for this test, so the times below rest on the default emission delay
  // whatever the surrounding environment sets.
  ScopedEnv delay("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
  auto result = m->transcribe(samples, state);
  EXPECT_EQ(result.text, "hello, world.");
  EXPECT_DOUBLE_EQ(result.duration, 1.0);
  EXPECT_FLOAT_EQ(result.confidence, 0.9f);
  EXPECT_GE(result.processingTime, 0.0);
  ASSERT_TRUE(result.tokenTimings);
  ASSERT_EQ(result.tokenTimings->size(), 4u);  // the unknown token is gone
  const auto& hello = result.tokenTimings->front();
  EXPECT_EQ(hello.token, " hello");
  EXPECT_NEAR(hello.startTime, 0.0, 1e-9);  // frame 1 minus the emission delay
  EXPECT_NEAR(hello.endTime, 0.08, 1e-9);
  // Five tokens of 2 frames each start at frame 1, so the period starts at 1 + 4 * 2 = 9. One
  // frame of emission delay makes that 8, at 0.08 s a frame.
  EXPECT_NEAR(result.tokenTimings->back().startTime, 8 * 0.08, 1e-9);
  EXPECT_EQ(state.lastToken, tb::token("."));  // the caller's state was advanced
}

TEST(AsrManagerTest, WindowEdgesAndTheMinimumLength) {
  auto m = manager(bundle());
  auto state = freshState(*m);
  // Exactly one window: the token in its last whole frames is read.
  auto full = tb::speak({{tb::token("▁dog"), 185, 2}}, 240000);
  EXPECT_EQ(m->transcribe(full, state).text, "dog");
  state = freshState(*m);
  // 1 281 samples are rounded up to two frames; the second frame's tail is padding.
  auto shortSignal = tb::speak({{tb::token("▁cat"), 0, 2}}, 4800);
  EXPECT_EQ(m->transcribe(shortSignal, state).text, "cat");
  // 4800 samples, 0.3 s, is the shortest input accepted, so one sample less must be refused.
  EXPECT_EQ(errorCaseOf([&] { m->transcribe(std::vector<float>(4799, 0.1f), state); }),
            ASRError::Case::invalidAudioData);
  // Silence of a legal length is a success, not an error: empty text, the lowest confidence of
  // 0.1, and a timing list that is present but empty.
  auto silent = m->transcribe(std::vector<float>(4800, 0.0f), state);
  EXPECT_EQ(silent.text, "");
  EXPECT_FLOAT_EQ(silent.confidence, 0.1f);
  EXPECT_TRUE(silent.tokenTimings && silent.tokenTimings->empty());
}

TEST(AsrManagerTest, BuffersAreConvertedToTheModelRate) {
  auto m = manager(bundle());
  avf::AVAudioFormat format(16000, 1);
  auto samples = tb::speak(tb::sayInOrder(ids({"▁the", "▁cat"}), 2), 16000);
  avf::AVAudioPCMBuffer buffer(format, 16000);
  // Capacity and length are separate in a PCM buffer: the frame length says how many of the 16000
  // allocated frames hold audio.
  buffer.setFrameLength(16000);
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData()[0]);
  auto state = freshState(*m);
  auto result = m->transcribe(buffer, state);
  EXPECT_EQ(result.text, "the cat");
  EXPECT_DOUBLE_EQ(result.duration, 1.0);
}

TEST(AsrManagerTest, EmptyDecodesAreRetriedOnlyForSpeechWithAV3FamilyBundle) {
  tb::BundleOptions deaf;
  // These models decode nothing unless told the full mel length, so the first attempt comes back
  // empty and text can only come from a retry with another length policy.
  deaf.emptyUnlessFullMelLength = true;
  const auto said = ids({"▁she", "▁sell", "s", "▁sea", "▁shell", "s"});
  auto threeSeconds = tb::speak(tb::sayInOrder(said, 2, 4, 2), 48000);
  struct Case {
    const char* name;
    AsrModelVersion version;
    std::vector<float> samples;
    float probability;
    std::string text;
  };
  // Each case after the first changes one condition and must lose the retry: the version, the
  // length (30400 samples, below the 32000 that recovery needs) or the confidence of the recovered
  // tokens.
  std::vector<Case> cases{
      {"3 s of speech, v3", AsrModelVersion::v3, threeSeconds, 0.9f, "she sells sea shells"},
      {"the same with v2", AsrModelVersion::v2, threeSeconds, 0.9f, ""},
      {"1.9 s of speech", AsrModelVersion::v3,
       std::vector<float>(threeSeconds.begin(), threeSeconds.begin() + 30400), 0.9f, ""},
      {"unconfident recovery", AsrModelVersion::v3, threeSeconds, 0.6f, ""},
  };
  for (const auto& c : cases) {
    tb::BundleOptions options = deaf;
    options.probability = c.probability;
    // The probability is part of the bundle's name, so the 0.9 and 0.6 variants do not share one.
    auto m = manager(bundle(c.version, "deaf-" + std::to_string(c.probability), options));
    auto state = freshState(*m);
    auto result = m->transcribe(c.samples, state);
    EXPECT_EQ(result.text, c.text) << c.name;
    if (c.text.empty()) {
      EXPECT_FLOAT_EQ(result.confidence, 0.1f) << c.name;
    }
  }
}

TEST(AsrManagerTest, LengthPoliciesChangeWhatTheModelsAreTold) {
  auto m = manager(bundle());
  // Tokens in the last whole frames of the window and at its start.
  auto samples = tb::speak({{tb::token("▁fox"), 1, 2}, {tb::token("▁dog"), 185, 2}}, 240000);
  struct Case {
    Policy policy;
    int valid;
    int encoderLength;  // (valid / 160 + 1 + 7) / 8 as the models were told
    std::string text;
  };
  // Worked through: 240000 samples give 1501 mel frames and (1501 + 7) / 8 = 188. Trimming takes
  // 3200 samples off, which leaves 236800, exactly where "dog" starts at frame 185, and a length
  // of 186. For 33000 samples trimming would leave 29800 and a length of 24, but the floor of
  // 32000 holds it at 26.
  const std::vector<Case> cases{
      {Policy{}, 240000, 188, "fox dog"},
      {Policy::trimmedTail(), 240000, 186, "fox"},  // 236 800 samples; the tail is zeroed
      {Policy::trimmedTail(), 33000, 26, "fox"},    // never below 32 000 samples
      {Policy::preprocessorFull(), 32000, 188, "fox"},
      {Policy::encoderFull(), 32000, 188, "fox"},
      {Policy::encoderFull() | Policy::trimmedTail(), 240000, 188, "fox"},
  };
  for (const auto& c : cases) {
    auto state = freshState(*m);
    auto run = m->runInference(samples, c.valid, std::nullopt, c.policy, state, 0, true, 0);
    EXPECT_EQ(run.encoderSequenceLength, c.encoderLength) << c.policy.description();
    EXPECT_EQ(m->convertTokensToText(run.hypothesis.ySequence), c.text) << c.policy.description();
  }
  // The raw value is a set of bits: 7 has all three flags, and 5 lacks preprocessorFull, which is
  // therefore the bit worth 2. No bits at all reads as "actual".
  EXPECT_EQ(Policy{7}.description(), "encoderFull+preprocessorFull+trimmedTail");
  EXPECT_EQ(Policy{5}.description(), "encoderFull+trimmedTail");
  EXPECT_EQ(Policy{}.description(), "actual");
  std::vector<std::int64_t> order;
  for (auto p : Policy::recoveryOrder()) order.push_back(p.rawValue);
  // Recovery tries the three single flags first, then the pairs 4 + 1 and 4 + 2; the values 3 and
  // 7 are not tried.
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 4, 5, 6}));
}

TEST(AsrManagerTest, TheShortestLongEnoughLadderFunctionEncodesTheWindow) {
  tb::BundleOptions options;
  options.ladderSeconds = {5.0, 10.0};
  // The ladder functions answer with 0.5 instead of 0.9, so the token confidence tells which
  // encoder ran.
  options.ladderProbability = 0.5f;
  auto models = bundle(AsrModelVersion::v3, "ladder", options);
  ASSERT_EQ(models.encoderLadder.size(), 2u);
  EXPECT_EQ(models.encoderLadder[0].melFrames, 501);
  auto m = manager(models);
  EXPECT_EQ(m->encoderLadderSeconds(), (std::vector<double>{5.0, 10.0}));
  auto samples = tb::speak(
      {{tb::token("▁fox"), 1, 2}, {tb::token("▁dog"), 40, 2}, {tb::token("▁cat"), 100, 2}}, 240000);
  struct Case {
    int valid;
    Policy policy;
    std::string text;
    float confidence;  // 0.5: a ladder function ran; 0.9: the full encoder
    int encoderLength;
  };
  // The lengths follow (mel frames + 7) / 8: 401 give 51, and the whole 501 of the cut mel give
  // 63. With 128000 samples the 801 mel frames give 101 encoder frames, numbered 0 to 100, which
  // just reaches "cat" at frame 100.
  const std::vector<Case> cases{
      {64000, Policy{}, "fox dog", 0.5f, 51},               // 401 mel frames: the 5 s function
      {64000, Policy::encoderFull(), "fox dog", 0.5f, 63},  // told the cut mel's whole width
      {128000, Policy{}, "fox dog cat", 0.5f, 101},         // 801 frames: the 10 s function
      {240000, Policy{}, "fox dog cat", 0.9f, 188},         // longer than every function
  };
  for (const auto& c : cases) {
    auto state = freshState(*m);
    auto run = m->runInference(samples, c.valid, std::nullopt, c.policy, state, 0, true, 0);
    EXPECT_EQ(m->convertTokensToText(run.hypothesis.ySequence), c.text) << c.valid;
    ASSERT_FALSE(run.hypothesis.tokenConfidences.empty());
    EXPECT_FLOAT_EQ(run.hypothesis.tokenConfidences[0], c.confidence) << c.valid;
    EXPECT_EQ(run.encoderSequenceLength, c.encoderLength) << c.valid;
  }
}

TEST(AsrManagerTest, FailuresAndCancellationEndTheRunAndReturnThePooledInput) {
  tb::BundleOptions options;
  options.failingToken = tb::token("▁fox");
  auto m = manager(bundle(AsrModelVersion::v3, "failing", options));
  auto samples = tb::speak(tb::sayInOrder(ids({"▁the", "▁fox"}), 1), 240000);
  const drovan::MLArrayCache::CacheKey key{{1, 240000}, coreml::MLMultiArrayDataType::float32};
  auto& cache = drovan::MLArrayCache::shared();
  // Puts one input array of the window's shape into the pool, so that the run has one to take. The
  // cache is shared across the process, so the test compares with the count measured here and not
  // with a fixed number.
  cache.returnArray(coreml::MLMultiArray::make({1, 240000}, coreml::MLMultiArrayDataType::float32));
  const auto pooled = cache.pooledCount(key);
  auto state = freshState(*m);
  try {
    m->transcribe(samples, state);
    ADD_FAILURE() << "the failing model did not fail";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "Duration bin index out of range: 99");
  }
  EXPECT_EQ(cache.pooledCount(key), pooled);

  platform::CancellationToken token;
  token.cancel();
  // Makes the cancelled token the current task's for the rest of the test, so runInference finds
  // itself cancelled without a real task being started.
  dispatch::CurrentTaskScope scope(token);
  try {
    m->runInference(samples, std::nullopt, std::nullopt, Policy{}, state, 0, true, 0);
    ADD_FAILURE() << "a cancelled task ran the models";
  } catch (const std::exception& e) {
    EXPECT_TRUE(platform::isCancellation(e));
  }
  // Leaving by cancellation must give the input array back just as leaving by a model error does.
  EXPECT_EQ(cache.pooledCount(key), pooled);
}

TEST(AsrManagerTest, MelCutsAndEncoderInputs) {
  using coreml::MLMultiArray;
  using coreml::MLMultiArrayDataType;
  // A mel with padded rows: frames of bin b are b * 100 + f.
  auto mel = MLMultiArray::make({1, 2, 10}, MLMultiArrayDataType::float32);
  for (int b = 0; b < 2; ++b)
    for (int f = 0; f < 10; ++f) mel->setNumber(std::vector<std::int64_t>{0, b, f}, b * 100 + f);
  auto melLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  melLength->setNumber(0, 3);
  auto input = std::make_shared<coreml::MLDictionaryFeatureProvider>(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"mel", mel},
                                                           {"mel_length", melLength}});
  auto cut = AsrManager::sliceMel(input, 4)->featureValue("mel")->multiArrayValue();
  EXPECT_EQ(cut->shape(), (std::vector<std::int64_t>{1, 2, 4}));
  // Bin 1, frame 3 must still be 1 * 100 + 3. Copying the values straight through without regard
  // to the row length would put bin 0's frame 7 there.
  EXPECT_EQ(cut->number(std::vector<std::int64_t>{0, 1, 3}), 103);
  // A cut to the mel's own width has nothing to remove and returns the same provider object, not a
  // copy.
  EXPECT_EQ(AsrManager::sliceMel(input, 10), input);
  auto full = AsrManager::withFullMelLength(input)->featureValue("mel_length")->multiArrayValue();
  // The length of 3 set above is replaced by the mel's width of 10.
  EXPECT_EQ(full->number(0), 10);
  try {
    AsrManager::sliceMel(input, 11);
    ADD_FAILURE();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "Cannot slice mel [1, 2, 10] of type 65568 to 11 frames");
  }

  auto models = bundle();
  auto onlyLength = std::make_shared<coreml::MLDictionaryFeatureProvider>(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"mel_length", melLength}});
  auto fallback = std::make_shared<coreml::MLDictionaryFeatureProvider>(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio_length", melLength}});
  try {
    // The mel is in neither the input nor the fallback, and the message must list the names each
    // of them does have.
    AsrManager::makeEncoderInput(*models.encoder, onlyLength, fallback);
    ADD_FAILURE();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(),
              "Missing required encoder input: mel. Available inputs: mel_length, fallback inputs: "
              "audio_length");
  }
  // An input that already has what the encoder needs comes back as the same object, and the
  // fallback is not drawn on.
  EXPECT_EQ(AsrManager::makeEncoderInput(*models.encoder, input, fallback), input);
}

TEST(AsrManagerTest, RecoveryGatesAndFramePadding) {
  // Loud but one sample short of the 32000 needed, so length alone rules it out.
  EXPECT_FALSE(AsrManager::hasRecoverableSpeech(std::vector<float>(31999, 0.5f), 31999));
  std::vector<float> lateSpeech(64000, 0.0f);
  std::fill(lateSpeech.begin() + 32000, lateSpeech.end(), 0.005f);  // RMS 0.0035 over all
  // The first 2 s are silent, so a gate that looked at the beginning alone would miss this speech.
  EXPECT_TRUE(AsrManager::hasRecoverableSpeech(lateSpeech, 64000));
  EXPECT_FALSE(AsrManager::hasRecoverableSpeech(std::vector<float>(48000, 0.002f), 48000));

  drovan::TdtHypothesis one;
  one.ySequence = {1};
  one.tokenConfidences = {0.99f};
  EXPECT_FALSE(AsrManager::isAcceptableRecovery(one));
  // A single token is refused even at 0.99. Two tokens averaging 0.7 pass although one of them is
  // at 0.6, so the limit does not apply to each token by itself.
  one.ySequence = {1, 2};
  one.tokenConfidences = {0.6f, 0.8f};
  EXPECT_TRUE(AsrManager::isAcceptableRecovery(one));

  EXPECT_EQ(AsrManager::padToEncoderFrames(std::vector<float>(1281, 1.0f), true).second, 2560);
  EXPECT_EQ(AsrManager::padToEncoderFrames(std::vector<float>(1281, 1.0f), false).second, 1281);
  // Rounding up would give 188 * 1280 = 240640 samples, more than the 240000 of a window, so the
  // length stays as it is.
  EXPECT_EQ(AsrManager::padToEncoderFrames(std::vector<float>(239500, 1.0f), true).second, 239500);
  // Less than a frame grows to one whole frame, with zeros added after the samples.
  auto [padded, valid] = AsrManager::padToEncoderFrames(std::vector<float>(100, 1.0f), true);
  EXPECT_EQ(padded.size(), 1280u);
  EXPECT_EQ(padded.back(), 0.0f);
}

}  // namespace
