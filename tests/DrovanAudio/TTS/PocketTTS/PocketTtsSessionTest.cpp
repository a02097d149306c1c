/*
 * Runs PocketTTS sessions against small generated model packs and checks what a caller can
 * observe: voice position, token budget, frame indices, sample values, log lines and error texts.
 * A test loads a store into a temporary directory, binds it for the enclosing scope, and then
 * makes sessions that find the store through that binding. Texts go in through enqueue, finish
 * closes the input, and the frame stream carries back either audio or the error that ended it.
 * Both the path with separate models and the path with a stateful model are driven, with the
 * operating system version overridden to reach the version checks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "PocketTtsTestFiles.h"
#include "PocketTtsTestModels.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsModelStore.h"
#include "TTS/PocketTTS/PocketTtsSession.h"
#include "TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "TTS/PocketTTS/PocketTtsTextChunking.h"
#include "TTS/Subword/SubwordTokenizer.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "host/HostInfo.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace pocket_session_test {
namespace {

namespace S = PocketTtsSynthesizer;
using Lang = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;

// The error stays at the literal "none" when the stream ends normally, so one string comparison
// covers success and failure. Frames that arrived before a failure are kept beside its message.
struct Collected {
  std::vector<S::AudioFrame> frames;
  std::string error = "none";
};

// Reads until next returns an empty optional, so the session must have been finished or cancelled,
// or must fail by itself; otherwise nothing ends the loop. Only PocketTTSError becomes text, and
// any other exception escapes and fails the test.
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

// A prompt frame is a row of 1024 floats, so 125 frames make 128000 values. Length and array agree
// here; a test that wants them to disagree resizes the array afterwards.
PocketTtsVoiceData clonedVoice(std::int64_t frames) {
  PocketTtsVoiceData voice;
  voice.promptLength = frames;
  voice.audioPrompt.assign(static_cast<std::size_t>(frames * 1024), 0.25f);
  return voice;
}

// A shipped voice whose six layers all stand at `offset`.
PocketTtsVoiceData shippedVoice(std::int64_t offset) {
  PocketTtsVoiceData voice;
  voice.cacheSnapshot.emplace();
  // Each layer carries keys and values for `offset` positions of 1024 floats, so offset 200 needs
  // 2 × 200 × 1024 = 409600 floats per layer.
  voice.cacheSnapshot->cacheSeqLen = offset;
  for (int i = 0; i < 6; ++i) {
    voice.cacheSnapshot->layers.push_back(
        {std::vector<float>(static_cast<std::size_t>(2 * offset * 1024), 0.5f), offset});
  }
  return voice;
}

// (utterance, chunk, chunk count, frame) of every frame.
using Index = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
// A missing utterance index becomes -1, which no real index equals, so a frame without one cannot
// pass for utterance 0.
std::vector<Index> indices(const std::vector<S::AudioFrame>& frames) {
  std::vector<Index> out;
  for (const auto& f : frames) {
    out.emplace_back(f.utteranceIndex.value_or(-1), f.chunkIndex, f.chunkCount, f.frameIndex);
  }
  return out;
}

class PocketTtsSessionTest : public ::testing::Test {
 protected:
  // The version override is static and would outlive the fixture, so it is cleared here to keep
  // one test's system version from reaching the next.
  ~PocketTtsSessionTest() override { host::HostInfo::setOperatingSystemVersion(std::nullopt); }

  PocketTtsModelStore& loadStore(const pockettest::GenerationPack& pack = {},
                                 bool bosBeforeVoice = true) {
    // The count of stores names the directory, so a second store in the same test gets its own
    // files and does not pick up the first one's pack.
    const auto cache = dir_.path() / ("cache" + std::to_string(stores_.size()));
    const auto root =
        cache / "Models" / "pocket-tts" / PocketTtsLanguages::repoSubdirectory(Lang::english);
    pockettest::writeGenerationPack(root, pack);
    if (!bosBeforeVoice) {
      // The file has to go after the pack is written and before loadIfNeeded runs, so that the
      // store loads without this constant.
      foundation::FileManager::removeItem(root / "constants_bin" / "bos_before_voice.bin");
    }
    if (pack.stateful) {
      // State placement is refused below macOS 15. Raising the version before the store is built
      // keeps the result independent of the machine that runs the test.
      host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{15, 0, 0});
    }
    // Stores are held by pointer, so a reference returned earlier stays valid when the vector
    // grows.
    stores_.push_back(std::make_unique<PocketTtsModelStore>(
        Lang::english, cache, PocketTtsPrecision::fp16,
        pack.stateful ? Placement::aneState : Placement::gpu, PocketTtsComputeUnits{}));
    stores_.back()->loadIfNeeded();
    return *stores_.back();
  }
  // Counts records that contain the fragment anywhere, since the capture began or was last
  // cleared. A fragment ending in a number also matches longer numbers: "position 5" would count
  // "position 50" too.
  std::size_t logCount(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& record : capture_.records())
      n += record.message.find(fragment) != std::string::npos;
    return n;
  }
  // Frames of `texts` spoken by one new session.
  Collected speak(const PocketTtsVoiceData& voice, const std::vector<std::string>& texts,
                  std::optional<std::uint64_t> seed = 1, std::optional<float> temperature = 0.0f) {
    // Makes the session outside any try block, so an error found in the returned Collected came
    // through the frame stream and not from the factory. Calling finish before collect gives the
    // stream its end; texts queued earlier are still spoken.
    auto session = S::makeSession(voice, temperature, seed, Lang::english);
    for (const auto& text : texts) session->enqueue(text);
    session->finish();
    return collect(session->frames());
  }

  testsupport::LoopbackHub hub_;
  foundation::TemporaryDirectory dir_;
  oslog::LogCapture capture_;
  // Declared last and therefore destroyed first, while the temporary directory with the model
  // files still exists.
  std::vector<std::unique_ptr<PocketTtsModelStore>> stores_;
};

// Pins the order of the factory checks. With no store bound, the missing store is reported even
// though the system is also too old; with an unloaded store bound, makeSession reports the
// constants while makeStateSession stops earlier, at the system version.
TEST_F(PocketTtsSessionTest, FactoriesNeedABoundStoreAndCheckItInOrder) {
  const std::string message = "PocketTtsSynthesizer requires a model store context.";
  host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{14, 0, 0});
  EXPECT_EQ(errorText([] { S::makeSession({}, {}, {}, Lang::english); }), message);
  EXPECT_EQ(errorText([] { S::makeStateSession({}, {}, {}, Lang::english, 512); }), message);
  PocketTtsModelStore unloaded(Lang::english, dir_.path() / "empty", PocketTtsPrecision::fp16,
                               Placement::gpu, {});
  S::ModelStoreBinding bound(unloaded);
  EXPECT_EQ(errorText([] { S::makeSession({}, {}, {}, Lang::english); }),
            "PocketTTS constants not loaded");
  EXPECT_EQ(errorText([] { S::makeStateSession({}, {}, {}, Lang::english, 512); }),
            "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and "
            "multifunction CoreML models).");
}

// The position is where the voice ends in the cache, and the chunk budget is what remains of 512
// after it and one more place: 511 − 200 = 311, 511 − 126 = 385, and 511 for an empty voice.
TEST_F(PocketTtsSessionTest, VoiceIsConditionedOnceIntoTheSessionCache) {
  S::ModelStoreBinding bound(loadStore());
  const struct {
    PocketTtsVoiceData voice;
    std::int64_t position;
    std::int64_t budget;
  } cases[] = {
      {shippedVoice(200), 200, 311},
      {clonedVoice(125), 126, 385},  // the BOS-before-voice vector, then 125 frames
      {PocketTtsVoiceData{}, 0, 511},
  };
  for (const auto& c : cases) {
    auto session = S::makeSession(c.voice, {}, 1, Lang::english);
    EXPECT_EQ(session->voiceCachePosition(), c.position);
    EXPECT_EQ(session->maxTokensPerChunk(), c.budget);
    // The empty temperature passed above resolves to the default for English.
    EXPECT_EQ(session->temperature(), 0.3f);
    // The capture is not cleared between cases, so this works because no case's position is a
    // prefix of another's. A count of one shows that making the session conditions the voice a
    // single time.
    EXPECT_EQ(logCount("Session voice prefill at position " + std::to_string(c.position)), 1u);
    // Finishing without any text must end the stream with no frames and no wait.
    session->finish();
    EXPECT_EQ(collect(session->frames()).frames.size(), 0u);
  }
  // Position 511 would leave a budget of 511 − 511 = 0 tokens, so the factory refuses the voice at
  // once and no session is made.
  EXPECT_EQ(errorText([] { S::makeSession(shippedVoice(511), {}, 1, Lang::english); }),
            "PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little "
            "room for generation");
}

// The constant is needed only where a cloned prompt is conditioned: the same incomplete store
// still accepts an empty voice. On this path the factory itself throws, because the voice is
// conditioned while the session is being made.
TEST_F(PocketTtsSessionTest, ClonedVoiceNeedsTheBosBeforeVoiceConstant) {
  S::ModelStoreBinding bound(loadStore({}, false));
  EXPECT_EQ(errorText([] { S::makeSession(clonedVoice(3), {}, 1, Lang::english); }),
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download "
            "the language pack to get constants_bin/bos_before_voice.bin.");
  EXPECT_EQ(errorText([] { S::makeSession(PocketTtsVoiceData{}, {}, 1, Lang::english); }),
            "no error");
}

TEST_F(PocketTtsSessionTest, FramesCarryUtteranceChunkAndFrameIndices) {
  S::ModelStoreBinding bound(loadStore());  // end of speech at every chunk's first step
  const std::string first = "Hello there.";
  const std::string second =
      "This first sentence is rather long for the tiny tokenizer to hold. A second sentence "
      "follows it closely. And then a third one closes the text.";
  const SentencePieceTokenizer tokenizer(pockettest::tinyTokenizerModel());
  // These arguments must match what the session uses for an empty voice, a budget of 511 at
  // position 0, or the expected chunk boundaries would differ from the spoken ones.
  const auto chunks = S::chunkText(second, tokenizer, 511, 50, 0, Lang::english, 512);
  ASSERT_GT(chunks.size(), 1u);

  // The expected list is built from the text helpers. Speech ends at step 0 of each chunk, so a
  // chunk yields exactly its tail, framesAfterEos + 2 frames, and the frame index restarts at 0
  // with every chunk.
  std::vector<Index> expected;
  const auto addChunk = [&](std::int64_t u, std::int64_t c, std::int64_t count,
                            const S::TextChunk& chunk) {
    const auto tail =
        S::prepareChunkText(chunk.text, chunk.isMidSentence, Lang::english).framesAfterEos + 2;
    for (std::int64_t s = 0; s < tail; ++s) expected.emplace_back(u, c, count, s);
  };
  addChunk(0, 0, 1, {first, false});
  const auto count = static_cast<std::int64_t>(chunks.size());
  for (std::int64_t c = 0; c < count; ++c) addChunk(1, c, count, chunks[c]);

  // The blank text yields no frames and uses up no utterance index, so "Hello there." is still
  // utterance 0. The log count below confirms that only two texts were taken up.
  const auto got = speak({}, {"  \n ", first, second});
  EXPECT_EQ(got.error, "none");
  EXPECT_EQ(indices(got.frames), expected);
  // The Mimi state runs on across chunks and texts.
  for (std::size_t k = 0; k < got.frames.size(); ++k) {
    EXPECT_EQ(got.frames[k].samples[0], 4.0f * static_cast<float>(k)) << k;
  }
  EXPECT_EQ(logCount("Session enqueued '"), 2u);
}

TEST_F(PocketTtsSessionTest, FinishCancelAndDroppedFramesEndTheSession) {
  pockettest::GenerationPack neverEnds;
  // Comparisons with NaN are false, so end of speech is never detected and a session keeps
  // producing until something else stops it.
  neverEnds.eosOffset = NAN;
  S::ModelStoreBinding bound(loadStore(neverEnds));
  const std::string longText = "One two three four five six seven eight nine ten eleven.";
  {
    // Text queued after finish is dropped without an error, and the stream simply ends.
    auto session = S::makeSession({}, 0.0f, 1, Lang::english);
    session->finish();
    session->enqueue("Spoken never.");
    const auto got = collect(session->frames());
    EXPECT_EQ(got.frames.size(), 0u);
    EXPECT_EQ(got.error, "none");
  }
  {
    auto session = S::makeSession({}, 0.0f, 1, Lang::english);
    auto frames = session->frames();
    session->enqueue(longText);
    // Waiting for one frame proves that generation is running before it is cancelled.
    ASSERT_TRUE(frames.next().has_value());
    session->cancel();  // returns once the task has ended
    const auto rest = collect(frames);
    EXPECT_EQ(rest.error, "none");
    // Frames already produced may still be delivered after the cancel, so the test sets a bound
    // and not an exact count. Eleven words without an end of speech would run well past 30 frames.
    EXPECT_LT(rest.frames.size(), 30u);
    // A second cancel and a late enqueue must both be harmless: the stream stays ended.
    session->cancel();
    session->enqueue("Dropped after the cancel.");
    EXPECT_FALSE(frames.next().has_value());
  }
  // The blocks above logged texts of their own, so the capture is emptied before the count below.
  capture_.clear();
  {
    auto session = S::makeSession({}, 0.0f, 1, Lang::english);
    session->enqueue(longText);
    session->enqueue("A second text that is never reached.");
    {
      const auto frames = session->frames();
      ASSERT_TRUE(frames.next().has_value());
    }  // the only reader goes away
    // The cancel waits for the task, so the log is complete when it is counted. The line is logged
    // when the task takes a text up, not when enqueue is called: two texts were queued, yet a
    // single line appears.
    session->cancel();
    EXPECT_EQ(logCount("Session enqueued '"), 1u);
    EXPECT_FALSE(session->frames().next().has_value());
  }
}

TEST_F(PocketTtsSessionTest, EqualSeedsGiveEqualFramesAndDefaultsFollowTheLanguage) {
  S::ModelStoreBinding bound(loadStore());
  const std::vector<std::string> texts = {"Hello there.", "And a second sentence here."};
  // Run a leaves the temperature open and must match run b, which passes 0.3 explicitly. Runs c
  // and d then change one input each, the temperature and the seed, to show that both reach the
  // noise.
  const auto a = speak({}, texts, 11, std::nullopt);
  const auto b = speak({}, texts, 11, 0.3f);
  const auto c = speak({}, texts, 11, 0.7f);
  const auto d = speak({}, texts, 12, 0.3f);
  ASSERT_FALSE(a.frames.empty());
  ASSERT_EQ(a.frames.size(), b.frames.size());
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    EXPECT_EQ(a.frames[i].samples, b.frames[i].samples) << i;
  }
  EXPECT_NE(a.frames[0].samples, c.frames[0].samples);
  EXPECT_NE(a.frames[0].samples, d.frames[0].samples);
}

TEST_F(PocketTtsSessionTest, CacheExhaustionEndsFramesAndStopsLaterTexts) {
  pockettest::GenerationPack neverEnds;
  neverEnds.eosOffset = NAN;
  S::ModelStoreBinding bound(loadStore(neverEnds));
  const SentencePieceTokenizer tokenizer(pockettest::tinyTokenizerModel());
  const auto tokens = static_cast<std::int64_t>(
      tokenizer.encode(S::prepareChunkText("Hello.", false, Lang::english).text).size());
  // Conditioning ends at (499 − tokens) + 1 for the BOS vector + tokens = 500, whatever the
  // tokenizer yields. That leaves 512 − 500 = 12 positions, one per frame, so 12 frames arrive
  // before the error and the second text is never taken up.
  const auto got = speak(clonedVoice(499 - tokens), {"Hello.", "Never spoken."});
  EXPECT_EQ(got.frames.size(), 12u);
  EXPECT_EQ(got.error,
            "PocketTTS generation exhausted the KV cache before completing the text: "
            "conditioning ended at position 500, capacity 512");
  EXPECT_EQ(logCount("Session enqueued '"), 1u);
}

TEST_F(PocketTtsSessionTest, StatePathSnapshotsTheVoiceOnceAndReusesIt) {
  pockettest::GenerationPack stateful;
  stateful.stateful = true;
  auto& store = loadStore(stateful);
  S::ModelStoreBinding bound(store);
  // No separate model is loaded, yet the factory hands over to the state session.
  EXPECT_EQ(errorText([&] { store.condStep(); }), "PocketTTS cond_step model not loaded");
  const auto got = speak(store.voiceData("alba"), {"Hello there.", "And one more."});
  EXPECT_EQ(got.error, "none");
  std::vector<Index> expected;  // two short texts of one chunk, a tail of 5 frames each
  for (std::int64_t u = 0; u < 2; ++u) {
    for (std::int64_t s = 0; s < 5; ++s) expected.emplace_back(u, 0, 1, s);
  }
  EXPECT_EQ(indices(got.frames), expected);
  // The tenth frame overall: 0.5 is the BOS embedding at index 1, and the decoder adds 4 for each
  // of the 9 frames before it, across both texts.
  EXPECT_EQ(got.frames[9].samples[1], 0.5f + 4.0f * 9);
  // One snapshot but two prefills: the voice is conditioned once, and each text then prefills its
  // own tokens.
  EXPECT_EQ(logCount("Session state voice snapshot ready at position 2"), 1u);
  EXPECT_EQ(logCount("State KV prefilled to position "), 2u);

  // Streaming synthesis hands the text to such a session.
  const auto streamed =
      collect(S::synthesizeStreaming("Hello there.", "alba", 0.0f, 1, 512, Lang::english));
  EXPECT_EQ(streamed.error, "none");
  EXPECT_EQ(streamed.frames.size(), 5u);
  // On this path a streamed frame carries an utterance index, because the stream comes from a
  // session with a single text.
  EXPECT_EQ(streamed.frames[0].utteranceIndex, 0);

  // A cloned voice is conditioned into the state; the operating system is asked per chunk.
  auto session = S::makeSession(clonedVoice(4), 0.0f, 1, Lang::english);
  // Four prompt frames and the BOS vector end at position 5, and 511 − 5 = 506.
  EXPECT_EQ(session->maxTokensPerChunk(), 506);
  session->enqueue("Hello.");
  session->finish();
  EXPECT_EQ(collect(session->frames()).frames.size(), 5u);
  EXPECT_EQ(logCount("Session state voice snapshot ready at position 5"), 1u);

  // A prompt shorter than its frame count is refused, not read past.
  auto shortPrompt = clonedVoice(3);
  // The length still says 3 frames while 2 × 1024 = 2048 floats remain. The mismatch surfaces
  // through the frames, after the session was made.
  shortPrompt.audioPrompt.resize(2 * 1024);
  const auto failed = speak(shortPrompt, {"Hello."});
  EXPECT_EQ(failed.error, "voice audio prompt holds 2048 floats, expected 3 frames of 1024");

  // The factory asks for the version as well, so with an old system no session is made at all.
  host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{14, 0, 0});
  EXPECT_EQ(errorText([] { S::makeSession({}, 0.0f, 1, Lang::english); }),
            "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and "
            "multifunction CoreML models).");
}

// Unlike the path with separate models, this one makes the session without complaint and reports a
// missing constant or an outdated system as the error that ends the frames.
TEST_F(PocketTtsSessionTest, StatePathReportsItsOwnFailuresThroughFrames) {
  pockettest::GenerationPack stateful;
  stateful.stateful = true;
  S::ModelStoreBinding bound(loadStore(stateful, false));
  const struct {
    PocketTtsVoiceData voice;
    bool oldSystem;
    std::string error;
  } cases[] = {
      {clonedVoice(3), false,
       "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the "
       "language pack."},
      {PocketTtsVoiceData{}, true, "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+"},
  };
  for (const auto& c : cases) {
    // Must be 15 while the session is made, or the factory would throw first. The second case
    // lowers it only afterwards, so that the check made for the chunk is the one that fails.
    host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{15, 0, 0});
    auto session = S::makeSession(c.voice, 0.0f, 1, Lang::english);
    if (c.oldSystem) {
      host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{14, 0, 0});
    }
    session->enqueue("Hello.");
    session->enqueue("Never spoken.");
    // Nobody calls finish here; the error itself ends the stream, and the second text produces
    // nothing.
    const auto got = collect(session->frames());
    EXPECT_EQ(got.frames.size(), 0u);
    EXPECT_EQ(got.error, c.error);
  }
}

}  // namespace
}  // namespace pocket_session_test
}  // namespace drovan
