/*
 * Checks sessions of the small-model engine frame by frame: when a chunk ends, how texts become
 * utterances, fading, cache limits, seeds and cancellation. The fixture writes a new pack with the
 * arch and state values under test and loads it into a manager. Sessions take texts through
 * enqueue() and finish(), and the frames come back through a stream that the test reads. The test
 * models raise the end-of-speech logit by 1 per step and put their inputs into the audio, so frame
 * counts and samples can be derived exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PocketTtsSmallTestModels.h"
#include "PocketTtsSmallTestPack.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsTextChunking.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallManager.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace small_session_test {
namespace {

using foundation::FileManager;
using Frame = PocketTtsSynthesizer::AudioFrame;
using Precision = PocketTtsSmallMimiPrecision;
using Entries = std::vector<smalltest::Entry>;

std::vector<Frame> collect(const PocketTtsSynthesizer::FrameStream& frames) {
  std::vector<Frame> all;
  for (const auto& frame : frames) all.push_back(frame);
  return all;
}

std::string failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const PocketTTSError& error) {
    return error.message();
  }
  return "no error";
}

std::vector<std::int64_t> frameIndices(const std::vector<Frame>& frames) {
  std::vector<std::int64_t> indices;
  for (const auto& frame : frames) indices.push_back(frame.frameIndex);
  return indices;
}

// Gives 0 to count − 1. Comparing it with frameIndices checks the number and the order of the
// frames at once.
std::vector<std::int64_t> upTo(std::int64_t count) {
  std::vector<std::int64_t> indices(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) indices[static_cast<std::size_t>(i)] = i;
  return indices;
}

// Packs whose generation makes end of speech a matter of steps: without noise, step s sees
// the logit 0.5 + s, so a threshold of k − 0.2 puts end of speech at step k.
class PocketTtsSmallSessionTest : public ::testing::Test {
 protected:
  // Writes pack<n>, loads it and hands out the fixture's only manager. The next call replaces
  // manager_, so a reference from an earlier call must not be used after it. A kv_cache_len in
  // state must have a value, because it is parsed below.
  PocketTtsSmallManager& manager(const Entries& arch, const Entries& state = {},
                                 Precision precision = Precision::fp16Fused,
                                 PocketTtsSmallModel model = PocketTtsSmallModel::english2m) {
    const auto pack = dir_.path() / ("pack" + std::to_string(++packs_));
    Entries stateChanges{{"kv_cache_len", "512"}};
    // Appended after the default so that a kv_cache_len from the test wins: changes are applied in
    // order.
    stateChanges.insert(stateChanges.end(), state.begin(), state.end());
    smalltest::writeConstants(pack, smalltest::archJson(arch), smalltest::stateJson(stateChanges));
    std::int64_t positions = 512;
    for (const auto& [key, value] : state) {
      // The state model's buffers must have the length the JSON announces, so the override is read
      // back here.
      if (key == "kv_cache_len") positions = std::stoll(*value);
    }
    smalltest::writeStateModel(
        pack / "pocket_state.mlmodelc",
        {.cachePositions = positions, .newPosition = false, .eosFromSequence = true});
    smalltest::writeMimiDecoder(pack / "mimi_decoder.mlmodelc");
    manager_ = std::make_unique<PocketTtsSmallManager>(model, std::nullopt,
                                                       coreml::MLComputeUnits::all, precision);
    manager_->load(pack);
    return *manager_;
  }
  std::size_t logCount(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& record : capture_.records()) {
      n += record.message.find(fragment) != std::string::npos;
    }
    return n;
  }

  foundation::TemporaryDirectory dir_;
  oslog::LogCapture capture_;
  // Declared after dir_, so the manager is destroyed before the folder that holds its pack.
  std::unique_ptr<PocketTtsSmallManager> manager_;
  int packs_ = 0;
};

TEST_F(PocketTtsSmallSessionTest, EndOfSpeechIsFollowedByTheTailOnly) {
  // The logit is 0.5 + step, and frames = end-of-speech step + 3 + tailExtra. With 4.8, step 4
  // gives 4.5 and step 5 gives 5.5, so 5 + 3 + 2 = 10. With −10, step 0 would already qualify, but
  // the minimum holds it back until step 2: 2 + 5 = 7. With 3.5, step 3 only equals the threshold,
  // so step 4 counts: 4 + 5 = 9.
  const struct {
    std::string threshold, minFrames, tailExtra;
    std::int64_t frames;
  } cases[] = {
      {"4.8", "2", "2", 10},  // end of speech at step 5, tail 3 + 2
      {"4.8", "2", "0", 8},   // no extra tail
      {"-10", "2", "2", 7},   // not before step 2
      {"3.5", "0", "2", 9},   // 3.5 at step 3 is not above the threshold
      {"1e9", "0", "2", 37},  // never: the one-word limit
  };
  for (const auto& c : cases) {
    auto& m = manager({{"eos_threshold", c.threshold},
                       {"min_frames_before_eos", c.minFrames},
                       {"eos_tail_extra", c.tailExtra}});
    const auto frames = collect(m.synthesizeStreaming("Hi.", std::nullopt, 0.0f, 1));
    EXPECT_EQ(frameIndices(frames), upTo(c.frames)) << c.threshold << " " << c.minFrames;
    for (const auto& frame : frames) {
      EXPECT_EQ(frame.chunkIndex, 0);
      EXPECT_EQ(frame.chunkCount, 1);
      EXPECT_EQ(frame.utteranceIndex, 0);
      EXPECT_EQ(frame.samples.size(), 8u);
    }
  }
  EXPECT_EQ(logCount("Small chunk 0 reached the frame limit (37) without EOS"), 1u);
  EXPECT_EQ(logCount("Small chunk 0 EOS at step 5"), 2u);
}

TEST_F(PocketTtsSmallSessionTest, TextsAreUtterancesAndBlankOnesAreSkipped) {
  auto& m = manager({{"eos_threshold", "2.8"}, {"min_frames_before_eos", "0"}});
  const auto session = m.makeSession(std::nullopt, 0.0f, 7);
  const auto frames = session->frames();
  // The blank texts include U+2003, a space outside ASCII, so a check for ASCII whitespace alone
  // would let one through.
  for (const char* text : {"", " \n\t ", "Hi.", "\u2003", "Yo."}) session->enqueue(text);
  session->finish();
  // Text after finish() is dropped without an error; the 16 frames and 2 log records below confirm
  // it.
  session->enqueue("Dropped.");
  const auto all = collect(frames);
  ASSERT_EQ(all.size(), 16u);  // end of speech at step 3, tail 5, twice
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].utteranceIndex, i < 8 ? 0 : 1);
    EXPECT_EQ(all[i].frameIndex, static_cast<std::int64_t>(i % 8));
  }
  // The Mimi state starts again with each text.
  EXPECT_EQ(all[8].samples, all[0].samples);
  // The stream ended once, and stays ended.
  EXPECT_FALSE(frames.next().has_value());
  EXPECT_FALSE(frames.next().has_value());
  EXPECT_EQ(logCount("Small session enqueued '"), 2u);
}

TEST_F(PocketTtsSmallSessionTest, OnlyTheFirstFrameOfEachChunkIsFadedIn) {
  // A ramp of 8 gains at 1000 Hz over 8 ms: k / 8 for sample k.
  auto& m = manager({{"eos_threshold", "1.8"},
                     {"min_frames_before_eos", "0"},
                     {"fade_in", "true"},
                     {"fade_in_ms", "8"},
                     {"sample_rate", "1000"}});
  const auto session = m.makeSession(std::nullopt, 0.0f, 7);
  const auto frames = session->frames();
  session->enqueue("Hi.");
  session->enqueue("Yo.");
  session->finish();
  const auto all = collect(frames);
  // End of speech at step 2, where 2.5 passes 1.8, plus 5 tail frames makes 7 per text, so index 7
  // is the first frame of the second text.
  ASSERT_EQ(all.size(), 14u);
  // Frame 1 of the first text: phase 1, convolutions and Mimi buffer one frame on, unfaded.
  EXPECT_EQ(all[1].samples, (std::vector<float>{0, 1, 0, 0, 2, 2, 1, 1}));
  // Frame 0 is [1, 0, …] before the ramp, whose first gain is 0.
  EXPECT_EQ(all[0].samples, std::vector<float>(8, 0.0f));
  // Without the ramp this frame would start with 1, its phase marker. Equality shows that the ramp
  // is applied anew for the second text.
  EXPECT_EQ(all[7].samples, all[0].samples);
}

TEST_F(PocketTtsSmallSessionTest, AChunkThatOutrunsTheCacheFailsTheStream) {
  auto& m = manager({{"eos_threshold", "1e9"}}, {{"kv_cache_len", "24"}});
  std::string message;
  std::size_t delivered = 0;
  try {
    for (const auto& frame : m.synthesizeStreaming("Hi.", std::nullopt, 0.0f, 1)) {
      (void)frame;
      ++delivered;
    }
  } catch (const PocketTTSError& error) {
    message = error.message();
  }
  // rfind from position 0 is a starts-with test. The position in the middle depends on the token
  // count, so only the two ends of the message are compared.
  EXPECT_EQ(message.rfind("PocketTTS generation exhausted the KV cache before completing the "
                          "text: conditioning ended at position ",
                          0),
            0u);
  EXPECT_TRUE(message.ends_with(", capacity 24")) << message;
  EXPECT_GT(delivered, 0u);

  // End of speech with its whole tail inside the cache is no failure.
  auto& fits =
      manager({{"eos_threshold", "0.8"}, {"min_frames_before_eos", "0"}}, {{"kv_cache_len", "24"}});
  EXPECT_EQ(collect(fits.synthesizeStreaming("Hi.", std::nullopt, 0.0f, 1)).size(), 6u);
}

TEST_F(PocketTtsSmallSessionTest, ACacheExactlyAsLongAsTheWordLimitStillCountsAsTheCache) {
  // "Hi." may take 37 frames; the voice fills 3 positions and its tokens some more.
  manager({});
  // packs_ names the folder the last manager() call wrote. Its tokenizer gives the token count
  // from which the capacities below are derived.
  const auto probe = PocketTtsSmallConstants::load(dir_.path() / ("pack" + std::to_string(packs_)));
  const auto prepared =
      PocketTtsSynthesizer::prepareChunkText("Hi.", false, PocketTtsLanguage::english).text;
  const auto conditioned = 3 + static_cast<std::int64_t>(probe.tokenizer.encode(prepared).size());
  const auto length = [&](std::int64_t free) { return std::to_string(conditioned + free); };

  // With exactly 37 free positions the word limit and the end of the cache coincide, and the cache
  // error wins. With one position more, the limit ends the chunk normally after 37 frames. If the
  // text had 5 tokens, conditioned would be 8 and the two capacities 45 and 46.
  auto& tie = manager({{"eos_threshold", "1e9"}}, {{"kv_cache_len", length(37)}});
  EXPECT_EQ(failure([&] { collect(tie.synthesizeStreaming("Hi.", std::nullopt, 0.0f, 1)); }),
            "PocketTTS generation exhausted the KV cache before completing the text: "
            "conditioning ended at position " +
                std::to_string(conditioned) + ", capacity " + length(37));
  auto& roomy = manager({{"eos_threshold", "1e9"}}, {{"kv_cache_len", length(38)}});
  EXPECT_EQ(collect(roomy.synthesizeStreaming("Hi.", std::nullopt, 0.0f, 1)).size(), 37u);
}

TEST(PocketTtsSmallCleanupTest, DashesAndCurlyQuotesBecomePlain) {
  EXPECT_EQ(PocketTtsSmallSession::defaultCleanup("a\u2013b\u2014c \u2018d\u2019 e"),
            "a,b,c 'd' e");
  // Only single curly quotes are replaced; double ones stay as they are.
  EXPECT_EQ(PocketTtsSmallSession::defaultCleanup("\u201cplain\u201d"), "\u201cplain\u201d");
}

TEST_F(PocketTtsSmallSessionTest, EqualSeedsGiveEqualFrames) {
  // fp32 goes through the separate Mimi decoder, whose audio contains the latent. The audio of the
  // fused function does not, so seeds would make no difference there. The unreachable threshold
  // keeps the runs equally long.
  auto& m = manager({{"eos_threshold", "1e9"}}, {}, Precision::fp32);
  const auto first = m.synthesizeSamples("Hi there.", std::nullopt, std::nullopt, 42);
  EXPECT_EQ(m.synthesizeSamples("Hi there.", std::nullopt, std::nullopt, 42), first);
  EXPECT_NE(m.synthesizeSamples("Hi there.", std::nullopt, std::nullopt, 43), first);
  // Temperature 0 is taken as given: no noise at all.
  const auto quiet = m.synthesizeSamples("Hi there.", std::nullopt, 0.0f, 42);
  EXPECT_EQ(m.synthesizeSamples("Hi there.", std::nullopt, 0.0f, 43), quiet);
}

TEST_F(PocketTtsSmallSessionTest, CancelAndDroppedFramesStopTheSession) {
  auto& m = manager({{"eos_threshold", "1e9"}});
  std::string text;
  // A thousand words, so that plenty of generation is left when cancel() comes after the first
  // frame.
  for (int i = 0; i < 100; ++i) text += "One two three four five six seven eight nine ten. ";
  const auto whole = collect(m.synthesizeStreaming(text, std::nullopt, 0.0f, 1)).size();
  const auto session = m.makeSession(std::nullopt, 0.0f, 1);
  const auto frames = session->frames();
  session->enqueue(text);
  ASSERT_TRUE(frames.next().has_value());
  session->cancel();
  EXPECT_TRUE(session->isFinished());
  session->cancel();
  std::size_t rest = 0;
  while (frames.next()) ++rest;  // ends without an error
  EXPECT_LT(rest + 1, whole);

  const auto abandoned = m.makeSession(std::nullopt, 0.0f, 1);
  {
    const auto dropped = abandoned->frames();
    abandoned->enqueue("One two three four five six seven eight nine ten.");
    ASSERT_TRUE(dropped.next().has_value());
  }
  // The text queue is still open: only the dropped frames can have ended the task.
  for (int i = 0; i < 500 && !abandoned->isFinished(); ++i) {
    // Dropping the stream ends the task in the background, so this polls for up to 500 · 10 ms = 5
    // s.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(abandoned->isFinished());
}

}  // namespace
}  // namespace small_session_test
}  // namespace drovan
