/*
 * Drives the manager from end to end with a scripted engine in place of a model: buffers go in
 * through streamAudio(), windows reach the engine as recorded calls, and results come back as
 * transcripts, transcription updates and token revisions. Tests subscribe before they feed audio
 * and drain the streams afterwards. finish() ends the token stream, but the transcription stream
 * stays open until cancel(), so that call comes before draining it. With zero context, one
 * 16000-sample buffer makes one window, which keeps the expected counts simple. Where timing
 * matters, the engine holds a decode until the test releases it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ASR/SlidingWindow/SlidingWindowAsrManager.h"
#include "ASR/Types/ASRError.h"
#include "avf/AVAudioFormat.h"
#include "oslog/LogCapture.h"
#include "slidingwindow/ScriptedSlidingWindowEngine.h"

namespace drovan {
namespace {

namespace sw = test_support::slidingwindow;
using Engine = sw::ScriptedSlidingWindowEngine;
using TokenCase = SlidingWindowTokenStreamError::Case;

// '▁' marks the start of a word; a piece without it, such as 'ing' or '.', is joined to the text
// before it. The random test draws token ids from 1 upwards to skip '<unk>', so that entry has to
// stay first.
const std::vector<std::string> kPieces = {"<unk>",  "▁we",    "▁are", "▁walk", "ing",  "▁home",
                                          "▁hello", "▁world", ".",    "▁the",  "▁fox", "▁dog"};

// Windows of one chunk (1 s) with half a second of context on each side; confirmation after
// 2 s of audio at confidence 0.8.
SlidingWindowAsrConfig smallConfig(double left = 0.5, double right = 0.5) {
  // A window can run once its chunk and right context have arrived: with the default arguments the
  // first is due at 1.5 s and each later one 1 s after the last. With both contexts at 0, windows
  // fall due at every full second.
  SlidingWindowAsrConfig config;
  config.chunkSeconds = 1.0;
  config.hypothesisChunkSeconds = 0.5;
  config.leftContextSeconds = left;
  config.rightContextSeconds = right;
  config.minContextForConfirmation = 2.0;
  config.confirmationThreshold = 0.8;
  return config;
}

std::shared_ptr<const avf::AVAudioPCMBuffer> monoBuffer(std::size_t frames, float value = 0.01f) {
  auto buffer = avf::AVAudioPCMBuffer::make(avf::AVAudioFormat(16000, 1),
                                            static_cast<avf::AVAudioFrameCount>(frames));
  // Every sample gets the same value, so a test can tell from a window's first sample which buffer
  // it began with.
  std::fill_n(buffer->floatChannelData()[0], frames, value);
  buffer->setFrameLength(static_cast<avf::AVAudioFrameCount>(frames));
  return buffer;
}

void feed(SlidingWindowAsrManager& manager, std::size_t totalSamples, std::size_t perBuffer) {
  // The last buffer carries the remainder: 300000 samples in buffers of 4800 make 62 full ones and
  // one of 2400. A perBuffer of 0 would never end the loop.
  for (std::size_t sent = 0; sent < totalSamples; sent += perBuffer) {
    manager.streamAudio(monoBuffer(std::min(perBuffer, totalSamples - sent)));
  }
}

// Members are destroyed in reverse order, so the manager goes first while the engine is still held
// here.
struct Setup {
  std::shared_ptr<Engine> engine;
  std::unique_ptr<SlidingWindowAsrManager> manager;
};

Setup make(const SlidingWindowAsrConfig& config,
           std::optional<AsrModelVersion> version = AsrModelVersion::v3) {
  // The engine is shared, so a test can go on scripting it and reading its calls after the manager
  // has received it.
  Setup setup{std::make_shared<Engine>(kPieces, version),
              std::make_unique<SlidingWindowAsrManager>(config)};
  setup.manager->loadEngine(setup.engine);
  return setup;
}

std::vector<int> ids(const Engine& engine, const std::vector<std::string>& pieces) {
  std::vector<int> out;
  for (const auto& piece : pieces) out.push_back(engine.id(piece));
  return out;
}

// Everything a stream delivered, and how it ended.
template <class T>
struct Drained {
  std::vector<T> values;
  // Null when the stream ended normally. Values read before an error are kept beside it.
  std::exception_ptr error;
};

// Reads until the stream ends; a stream still open after `seconds` ends the wait with a
// cancellation error instead of hanging the test.
template <class T>
Drained<T> drain(const dispatch::AsyncStream<T>& stream, double seconds = 10) {
  platform::CancellationToken token;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wake-ups and also a stream that ends before this thread starts
    // waiting: done is already true then, so no notification is needed.
    if (!changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; })) {
      token.cancel();
    }
  });
  Drained<T> out;
  try {
    while (auto value = stream.next(token)) out.values.push_back(std::move(*value));
  } catch (...) {
    // Kept instead of rethrown, because the watchdog must still be joined: destroying a joinable
    // std::thread terminates the program.
    out.error = std::current_exception();
  }
  {
    // Setting done under the mutex keeps the change from falling between the watchdog's check and
    // its sleep, where the notification would be lost and join() would wait out the timeout.
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  watchdog.join();
  return out;
}

// Gives nullopt both for a normal end and for an error of another type, so a comparison with an
// expected case fails either way.
std::optional<TokenCase> tokenErrorCase(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const SlidingWindowTokenStreamError& e) {
    return e.errorCase();
  } catch (...) {
  }
  return std::nullopt;
}

bool isCancellation(const std::exception_ptr& error) {
  return error && platform::isCancellation(error);
}

// A consumer of the token stream: applies every revision and checks that the stable prefix
// never changes.
struct TokenConsumer {
  std::vector<int> tokens;
  std::int64_t lastOrdinal = 0;
  std::vector<int> stablePrefix;
  bool terminal = false;

  // A failed ASSERT returns from apply() only. The caller's loop goes on with the next update, and
  // the test is still marked as failed.
  void apply(const SlidingWindowTokenUpdate& update) {
    const auto& r = update.revision;
    ASSERT_FALSE(terminal);
    // Ordinals start at 1 and have no gaps, so a lost or repeated revision shows up here.
    ASSERT_EQ(r.ordinal, lastOrdinal + 1);
    ASSERT_EQ(r.previousTokenCount, static_cast<std::int64_t>(tokens.size()));
    // A revision must not cut into the stable prefix. This check also keeps std::equal below from
    // reading past the end of tokens.
    ASSERT_GE(r.retainedTokenCount, static_cast<std::int64_t>(stablePrefix.size()));
    // A revision is a cut followed by an append: with 7 tokens held, 6 retained and 2 new ones,
    // the list ends with 8.
    tokens.resize(static_cast<std::size_t>(r.retainedTokenCount));
    for (const auto& timing : update.tokens) tokens.push_back(timing.tokenId);
    ASSERT_TRUE(std::equal(stablePrefix.begin(), stablePrefix.end(), tokens.begin()));
    ASSERT_LE(r.stableTokenCount, static_cast<std::int64_t>(tokens.size()));
    // The stable count refers to the list after the append, so tokens that arrived in this very
    // update can already be stable.
    stablePrefix.assign(tokens.begin(), tokens.begin() + r.stableTokenCount);
    lastOrdinal = r.ordinal;
    terminal = r.isTerminal;
  }
};

TEST(SlidingWindowAsrManagerTest, WindowsFollowTheStreamAndTheFinalFlush) {
  struct Row {
    std::size_t samples;
    // (sample count, start frame, last chunk) of every window.
    std::vector<std::tuple<std::size_t, int, bool>> windows;
  };
  // With the default preset the first streaming window needs 11 + 2 s, or 208000 samples. The
  // second spans 144000 to 384000, as its chunk starts at 176000 and takes 32000 samples of left
  // context. Start frames are the start sample divided by 1280 and rounded down: 144000 gives 112,
  // 92000 gives 71 and 192000 gives 150. The final window reaches back at most 208000 samples from
  // the end.
  const std::vector<Row> rows = {
      // 12.9 s: no streaming window; the flush runs a chunk, then all of the audio.
      {206400, {{176000, 0, false}, {206400, 0, true}}},
      {300000, {{208000, 0, false}, {208000, 71, true}}},  // flush over 92 000–300 000
      {400000, {{208000, 0, false}, {240000, 112, false}, {208000, 150, true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.samples);
    auto [engine, manager] = make(SlidingWindowAsrConfig::defaultConfig());
    manager->startStreaming(AudioSource::system);
    feed(*manager, row.samples, 4800);
    if (row.samples == 206400) {
      // Right context missing: no streaming window may run before the stream ends.
      EXPECT_FALSE(engine->waitForDecodes(1, 0.3));
    }
    // Returns after the flush has been decoded, so the list of calls read next is complete.
    manager->finish();
    const auto calls = engine->calls();
    // Has to be an ASSERT, because the loop uses the same index for both lists.
    ASSERT_EQ(calls.size(), row.windows.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].sampleCount, std::get<0>(row.windows[i])) << i;
      EXPECT_EQ(calls[i].startFrameOffset, std::get<1>(row.windows[i])) << i;
      EXPECT_EQ(calls[i].isLastChunk, std::get<2>(row.windows[i])) << i;
    }
    EXPECT_EQ(manager->source(), AudioSource::system);
  }
}

TEST(SlidingWindowAsrManagerTest, RetractionsContinuationsAndConfirmationShapeTheTranscripts) {
  auto [engine, manager] = make(smallConfig());
  // The default confidence of 0.9 lies above the 0.8 threshold, so only answers with an explicit
  // low value stay unconfirmed for that reason.
  auto w = [&](std::vector<std::string> pieces, float confidence = 0.9f, int retracted = 0) {
    return sw::answer(ids(*engine, pieces), confidence, retracted);
  };
  engine->setAnswers({
      w({"▁we", "▁are", "▁walk"}, 0.95f),  // 1.5 s received: too early to confirm
      w({"ing", "▁home"}),                 // joins 'walk'; 2.5 s: confirmed
      w({"▁hello", "▁world"}, 0.5f),       // low confidence
      w({"▁dog", "."}, 0.5f, 1),           // takes 'world' back
  });
  auto updates = manager->transcriptionUpdates();
  auto tokens = manager->tokenUpdates();
  manager->startStreaming(AudioSource::microphone);
  // 72000 samples are 4.5 s, and windows fall due at 1.5, 2.5, 3.5 and 4.5 s. The flush makes a
  // fifth call, for which no answer is scripted; its update has empty text.
  feed(*manager, 72000, 8000);  // four streaming windows, then a flush of the last half second
  const std::string text = manager->finish();
  manager->cancel();  // ends the transcription stream

  const auto got = drain(updates);
  ASSERT_EQ(got.values.size(), 5u);
  EXPECT_EQ(got.values[0].text, "we are walk");
  EXPECT_FALSE(got.values[0].isConfirmed);
  EXPECT_EQ(got.values[1].text, "ing home");
  EXPECT_TRUE(got.values[1].isConfirmed);
  // Confirmation takes in 'we are walk' and the 'ing' that completes its last word. 'home' begins
  // a new word and stays volatile.
  EXPECT_EQ(got.values[1].confirmedTranscript, "we are walking");
  EXPECT_EQ(got.values[1].volatileTranscript, "home");
  EXPECT_FALSE(got.values[2].isConfirmed);
  EXPECT_EQ(got.values[2].volatileTranscript, "home hello world");
  // The retraction removes 'world' from the volatile text before 'dog.' is added; the confirmed
  // part is untouched.
  EXPECT_EQ(got.values[3].volatileTranscript, "home hello dog.");
  EXPECT_EQ(got.values[3].tokens(), (std::vector<std::string>{"▁dog", "."}));
  EXPECT_FALSE(got.values[2].ctcDetectedTerms.has_value());
  EXPECT_EQ(got.values[4].text, "");
  EXPECT_EQ(text, "we are walking home hello dog.");
  EXPECT_EQ(manager->confirmedTranscript(), "we are walking");

  // The engine saw the accumulated hypothesis, minus what it took back.
  const auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 5u);
  // Before the fourth call the hypothesis holds 3 + 2 + 2 = 7 tokens. That call takes 1 back and
  // adds 2, so the fifth sees 8.
  EXPECT_EQ(calls[3].previousTokens.size(), 7u);
  EXPECT_EQ(calls[4].previousTokens.size(), 8u);
  // The third window's tokens begin at index 5, after the 3 + 2 of the first two.
  EXPECT_EQ(calls[3].lastWindowTokenStart, 5);

  TokenConsumer consumer;
  const auto revisions = drain(tokens);
  EXPECT_FALSE(revisions.error);
  for (const auto& update : revisions.values) consumer.apply(update);
  EXPECT_TRUE(consumer.terminal);
  // Replaying the revisions must lead to the same text that finish() returned, retraction
  // included.
  EXPECT_EQ(engine->convertTokensToText(consumer.tokens), text);
  // The fourth window's revision: 7 tokens held, 1 taken back, 6 retained.
  EXPECT_EQ(revisions.values[3].revision.retainedTokenCount, 6);
}

TEST(SlidingWindowAsrManagerTest, ScriptsWithoutSpacesJoinWithoutSeparator) {
  auto [engine, manager] = make(smallConfig(), AsrModelVersion::tdtJa);
  engine->setAnswers(
      {sw::answer({engine->id("ing")}, 0.5f), sw::answer({engine->id("ing")}, 0.5f)});
  manager->startStreaming(AudioSource::microphone);
  // 2 s of audio reach one streaming window, due at 1.5 s; the second answer is used by the flush.
  feed(*manager, 32000, 16000);
  manager->finish();
  EXPECT_EQ(manager->volatileTranscript(), "inging");
}

TEST(SlidingWindowAsrManagerTest, RandomRevisionsRebuildTheFinalTokensExactly) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    auto [engine, manager] = make(smallConfig(0.25, 0.25));
    engine->setScript([seed](const sw::DecodeCall& call, std::size_t index) {
      // Seeded from the test seed and the call index, so each window's answer is repeatable and a
      // failure can be reproduced from the traced seed.
      std::mt19937 random(seed * 1000 + static_cast<unsigned>(index));
      const int previous = static_cast<int>(call.previousTokens.size());
      // Only tokens beyond the stable count may be taken back. With 9 previous tokens and 6 stable
      // ones, the script retracts 0 to 3.
      const int open = previous - call.stableTokenCount;
      std::vector<int> tokens(random() % 5);
      // Yields ids 1 to 11 for the 12 pieces, which leaves out '<unk>'. A window may also bring no
      // tokens at all, as the count drawn above is 0 to 4.
      for (int& t : tokens) t = 1 + static_cast<int>(random() % (kPieces.size() - 1));
      const int retracted = open > 0 ? static_cast<int>(random() % (open + 1)) : 0;
      // Confidence runs from 0.5 to 0.99, on both sides of the 0.8 threshold, so confirmed and
      // unconfirmed windows mix.
      return sw::answer(tokens, 0.5f + static_cast<float>(random() % 50) / 100.0f, retracted);
    });
    auto tokens = manager->tokenUpdates();
    manager->startStreaming(AudioSource::microphone);
    // Neither the total nor the buffer size is a multiple of the 16000-sample chunk, so chunk
    // borders fall inside buffers and a partial chunk is left for the flush.
    feed(*manager, 16000 * 20 + 3000, 7000);
    const std::string text = manager->finish();
    const auto revisions = drain(tokens);
    ASSERT_FALSE(revisions.error);
    TokenConsumer consumer;
    for (const auto& update : revisions.values) consumer.apply(update);
    EXPECT_TRUE(consumer.terminal);
    EXPECT_EQ(engine->convertTokensToText(consumer.tokens), text);
    // The terminal revision makes every token stable, including those never confirmed on the way.
    EXPECT_EQ(revisions.values.back().revision.stableTokenCount,
              static_cast<std::int64_t>(consumer.tokens.size()));
  }
}

TEST(SlidingWindowAsrManagerTest, FailedWindowsAreCountedAndRecognitionGoesOn) {
  // Declared before the manager exists, so it covers the log of the whole run.
  oslog::LogCapture capture;
  auto [engine, manager] = make(smallConfig(0, 0));
  // One answer per second of audio: the words come from the first and fourth windows, with two
  // failures in between.
  engine->setAnswers({sw::answer({engine->id("▁hello")}), sw::failure("first"),
                      sw::failure("second"), sw::answer({engine->id("▁world")})});
  auto tokens = manager->tokenUpdates();
  manager->startStreaming(AudioSource::microphone);
  feed(*manager, 64000, 16000);
  EXPECT_EQ(manager->finish(), "hello world");
  EXPECT_EQ(manager->failedWindowCount(), 2);
  // Failed windows are not counted as processed: 4 windows split into 2 and 2.
  EXPECT_EQ(manager->processedChunks(), 2);
  // The token stream ended with the first failure, after the first window's revision.
  const auto revisions = drain(tokens);
  EXPECT_EQ(revisions.values.size(), 1u);
  ASSERT_TRUE(revisions.error);
  // The stream's error wraps the engine's own, and the first failure decides it; the second comes
  // after the stream has closed.
  EXPECT_EQ(underlyingDescription(revisions.error), "first");
  int recoveries = 0;
  for (const auto& record : capture.records()) {
    // Each failed window is followed by its own decoder reset, hence two of these lines.
    if (record.message == "Successfully reset decoder state during error recovery") ++recoveries;
  }
  EXPECT_EQ(recoveries, 2);
  bool logged = false;
  for (const auto& record : capture.records()) {
    // The number in the message is the running count of failures, and the text is the description
    // of the wrapped error.
    logged |= record.message ==
              "Model processing error (window failure #2): Model processing failed: second";
  }
  EXPECT_TRUE(logged);
}

TEST(SlidingWindowAsrManagerTest, FinishThrowsTheLastErrorWhenEveryWindowFailed) {
  auto [engine, manager] = make(smallConfig(0, 0));
  engine->setAnswers({sw::failure("one"), sw::failure("two")});
  manager->startStreaming(AudioSource::microphone);
  feed(*manager, 32000, 16000);
  // finish() is called twice because the stored error must survive the first throw. It is the
  // later failure, 'two', that gets reported.
  for (int call = 0; call < 2; ++call) {
    try {
      manager->finish();
      FAIL() << "finish returned";
    } catch (const SlidingWindowAsrError& error) {
      EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::modelProcessingFailed);
      EXPECT_EQ(error.description(), "Model processing failed: two");
    }
  }
}

TEST(SlidingWindowAsrManagerTest, RevisionsThatBreakTheLineageEndTheTokenStream) {
  auto [engine, manager] = make(smallConfig(0, 0));
  sw::DecodeAnswer backwards = sw::answer(ids(*engine, {"▁the", "▁fox"}));
  backwards.frames = {5, 2};  // start times decrease
  engine->setAnswers(
      {sw::answer({engine->id("▁we")}), backwards, sw::answer({engine->id("▁dog")})});
  auto updates = manager->transcriptionUpdates();
  auto tokens = manager->tokenUpdates();
  manager->startStreaming(AudioSource::microphone);
  feed(*manager, 48000, 16000);
  manager->finish();
  manager->cancel();
  EXPECT_EQ(tokenErrorCase(drain(tokens).error), TokenCase::invalidLineage);
  // The decode itself succeeded, yet a revision the lineage check refuses counts as a failed
  // window.
  EXPECT_EQ(manager->failedWindowCount(), 1);
  // No transcription update for the refused window; recognition went on.
  const auto got = drain(updates);
  // The two updates are 'we' and 'dog', from the windows before and after the refused one.
  ASSERT_EQ(got.values.size(), 2u);
  EXPECT_EQ(got.values[1].text, "dog");
}

TEST(SlidingWindowAsrManagerTest, TokenSubscriptionRules) {
  {
    auto [engine, manager] = make(smallConfig());
    auto first = manager->tokenUpdates();
    // One token subscriber is the limit. The refusal arrives as an error on the second stream, not
    // as an exception from tokenUpdates().
    EXPECT_EQ(tokenErrorCase(drain(manager->tokenUpdates()).error), TokenCase::multipleSubscribers);
    first.cancel();  // the subscriber stops listening: closed for good
    EXPECT_EQ(tokenErrorCase(drain(manager->tokenUpdates()).error), TokenCase::multipleSubscribers);
  }
  {
    auto [engine, manager] = make(smallConfig());
    // Audio sent before subscribing is enough to make the token stream unavailable, even though
    // streaming was never started.
    manager->streamAudio(monoBuffer(100));
    EXPECT_EQ(tokenErrorCase(drain(manager->tokenUpdates()).error), TokenCase::unavailableJob);
  }
  {
    // No audio: one terminal revision with nothing in it.
    auto [engine, manager] = make(smallConfig());
    auto tokens = manager->tokenUpdates();
    manager->startStreaming(AudioSource::microphone);
    EXPECT_EQ(manager->finish(), "");
    const auto got = drain(tokens);
    EXPECT_FALSE(got.error);
    ASSERT_EQ(got.values.size(), 1u);
    const auto& r = got.values[0].revision;
    EXPECT_TRUE(r.isTerminal);
    EXPECT_EQ(r.ordinal, 1);
    EXPECT_EQ(r.previousTokenCount + r.retainedTokenCount + r.stableTokenCount, 0);
    EXPECT_EQ(r.window, (SampleRange{0, 0}));
    EXPECT_FALSE(got.values[0].isConfirmed);
  }
  {
    // A second start ends the open token stream with unavailableJob.
    auto [engine, manager] = make(smallConfig());
    auto tokens = manager->tokenUpdates();
    manager->startStreaming(AudioSource::microphone);
    // The subscription belongs to the first run and does not carry over to the next one.
    manager->startStreaming(AudioSource::microphone);
    EXPECT_EQ(tokenErrorCase(drain(tokens).error), TokenCase::unavailableJob);
  }
}

TEST(SlidingWindowAsrManagerTest, AnOlderTranscriptionReaderEndingLeavesTheCurrentOne) {
  auto [engine, manager] = make(smallConfig(0, 0));
  engine->setAnswers({sw::answer({engine->id("▁hello")}), sw::answer({engine->id("▁world")})});
  auto older = manager->transcriptionUpdates();
  auto current = manager->transcriptionUpdates();
  // The second request has replaced this stream, so ending it must not close or detach the one
  // that took its place.
  older.cancel();
  manager->startStreaming(AudioSource::microphone);
  feed(*manager, 32000, 16000);
  manager->finish();
  manager->cancel();
  const auto got = drain(current);
  EXPECT_FALSE(got.error);
  ASSERT_EQ(got.values.size(), 2u);
  EXPECT_EQ(got.values[0].text, "hello");
  EXPECT_EQ(got.values[1].text, "world");
}

TEST(SlidingWindowAsrManagerTest, ASecondStartLeavesOneReaderOfTheAudio) {
  auto [engine, manager] = make(smallConfig(0, 0));
  // The script is stored in the engine, so it captures a plain reference; a captured shared_ptr
  // would make the engine own itself and never be freed.
  engine->setScript([&engine = *engine](const sw::DecodeCall&, std::size_t) {
    return sw::answer({engine.id("▁fox")}, 0.5f);
  });
  manager->startStreaming(AudioSource::microphone);
  manager->startStreaming(AudioSource::system);
  engine->holdNextDecode();
  constexpr int buffers = 12;
  // Buffer k is filled with 0.01 x k, which lets the calls below be matched to buffers by their
  // first sample.
  for (int k = 1; k <= buffers; ++k) manager->streamAudio(monoBuffer(16000, 0.01f * k));
  // While the first window decodes, no other reader takes the next buffers.
  ASSERT_TRUE(engine->waitUntilHeld());
  // Gives a reader left over from the first start time to take a buffer. With a single reader the
  // held decode blocks all further windows, so the count stays at 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(engine->calls().size(), 1u);
  engine->release();
  manager->finish();
  // One window per buffer, each decoded once, in order, after all earlier ones.
  const auto calls = engine->calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(buffers));
  for (int k = 1; k <= buffers; ++k) {
    EXPECT_FLOAT_EQ(calls[k - 1].firstSample, 0.01f * k);
    // Integer division rounds down: windows start 12.5 frames apart, so the offsets run 0, 12, 25,
    // 37.
    EXPECT_EQ(calls[k - 1].startFrameOffset, (k - 1) * 16000 / 1280);
    // Each window adds one token, so window k sees k - 1 earlier ones. A window decoded out of
    // turn would break this sequence.
    EXPECT_EQ(calls[k - 1].previousTokens.size(), static_cast<std::size_t>(k - 1));
  }
}

TEST(SlidingWindowAsrManagerTest, AWindowDecodedAcrossAResetIsDropped) {
  auto [engine, manager] = make(smallConfig(0, 0));
  // Answers are handed out per decode. The held window uses up the first one, so the window after
  // the reset gets 'dog'.
  engine->setAnswers(
      {sw::answer(ids(*engine, {"▁the", "▁fox"})), sw::answer({engine->id("▁dog")})});
  auto updates = manager->transcriptionUpdates();
  engine->holdNextDecode();
  manager->startStreaming(AudioSource::microphone);
  manager->streamAudio(monoBuffer(16000));
  // The reset has to fall inside a running decode; without this wait it could come before the
  // window was even taken up.
  ASSERT_TRUE(engine->waitUntilHeld());
  // reset() does not wait for the decode.
  manager->reset();
  engine->release();
  manager->streamAudio(monoBuffer(16000));
  EXPECT_EQ(manager->finish(), "dog");
  const auto calls = engine->calls();
  // Both windows reached the engine, but the processed count below is 1 because the first result
  // was thrown away.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].previousTokens.empty());
  // The position restarts with the reset; counted on from the first buffer it would be 12.
  EXPECT_EQ(calls[1].startFrameOffset, 0);
  EXPECT_EQ(manager->volatileTranscript(), "dog");
  EXPECT_EQ(manager->processedChunks(), 1);
  manager->cancel();
  const auto got = drain(updates);
  ASSERT_EQ(got.values.size(), 1u);
  EXPECT_EQ(got.values[0].text, "dog");
}

TEST(SlidingWindowAsrManagerTest, ResetEmptiesTranscriptsAndEndsTheTokenStream) {
  auto [engine, manager] = make(smallConfig(0, 0));
  engine->setAnswers({sw::answer({engine->id("▁hello")}), sw::answer({engine->id("▁world")})});
  auto tokens = manager->tokenUpdates();
  manager->startStreaming(AudioSource::microphone);
  manager->streamAudio(monoBuffer(16000));
  // Makes sure the 'hello' answer is used up. If the reset came first, the next window could
  // receive it in place of 'world'.
  ASSERT_TRUE(engine->waitForDecodes(1));
  manager->reset();
  EXPECT_TRUE(isCancellation(drain(tokens).error));
  EXPECT_EQ(manager->volatileTranscript(), "");
  manager->streamAudio(monoBuffer(16000));
  EXPECT_EQ(manager->finish(), "world");
  EXPECT_EQ(engine->calls().back().startFrameOffset, 0);
}

TEST(SlidingWindowAsrManagerTest, ConfigurationsThatCannotRunAreRefusedAtStart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::string name;
    // Chunk comes first here, then left and right, while smallConfig() takes only left and right;
    // the chunk is set separately in the loop.
    double chunk, left, right;
  };
  const std::vector<Row> rows = {
      {"zero chunk", 0, 0, 0},
      {"chunk under one sample", 0.00005, 0, 0},
      {"negative chunk", -1, 2, 2},
      {"negative left context", 1, -0.5, 0},
      {"negative right context", 1, 0, -2},
      {"chunk not a number", nan, 2, 2},
      {"infinite left context", 1, inf, 0},
      {"window too long", 12, 2, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SlidingWindowAsrConfig config = smallConfig(row.left, row.right);
    config.chunkSeconds = row.chunk;
    // Checked before the models: without an engine the configuration is still what fails.
    SlidingWindowAsrManager unloaded(config);
    EXPECT_THROW(unloaded.startStreaming(AudioSource::microphone), SlidingWindowAsrError);
    auto [engine, manager] = make(config);
    try {
      manager->startStreaming(AudioSource::microphone);
      FAIL() << "started";
    } catch (const SlidingWindowAsrError& error) {
      EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
    }
    // After a refused start nothing reads the audio, so finish() must return empty text without
    // calling the engine.
    manager->streamAudio(monoBuffer(16000));
    EXPECT_EQ(manager->finish(), "");
    EXPECT_TRUE(engine->calls().empty());
  }
}

TEST(SlidingWindowAsrManagerTest, StartNeedsAnEngineAndQueuedAudioWaitsForIt) {
  SlidingWindowAsrManager manager(smallConfig(0, 0));
  try {
    manager.startStreaming(AudioSource::microphone);
    FAIL() << "started";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.description(), ASRError::notInitialized().description());
  }
  // Queued before an engine is loaded and after a failed start; the buffer must still be there
  // when the second start succeeds.
  manager.streamAudio(monoBuffer(16000));
  auto engine = std::make_shared<Engine>(kPieces);
  engine->setAnswers({sw::answer({engine->id("▁hello")})});
  manager.loadEngine(engine);
  manager.startStreaming(AudioSource::microphone);
  EXPECT_EQ(manager.finish(), "hello");
}

TEST(SlidingWindowAsrManagerTest, CancelEndsBothStreamsAndLaterAudioIsIgnored) {
  auto [engine, manager] = make(smallConfig(0, 0));
  auto updates = manager->transcriptionUpdates();
  auto tokens = manager->tokenUpdates();
  engine->holdNextDecode();
  manager->startStreaming(AudioSource::microphone);
  manager->streamAudio(monoBuffer(16000));
  ASSERT_TRUE(engine->waitUntilHeld());
  // cancel() below blocks until the recognizer has ended, and the recognizer is stuck in the held
  // decode. The release therefore has to come from another thread, and the delay lets cancel()
  // begin first.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    engine->release();
  });
  manager->cancel();  // returns once the recognizer has ended
  releaser.join();
  // Taken after cancel() has returned, so a later change in the count could only come from audio
  // sent afterwards.
  const std::size_t decodes = engine->calls().size();
  EXPECT_TRUE(isCancellation(drain(tokens).error));
  const auto got = drain(updates);
  // The two streams end differently: the token stream with a cancellation error, the transcription
  // stream normally and, here, without the cancelled window's result.
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.values.empty());
  manager->streamAudio(monoBuffer(32000));
  EXPECT_EQ(manager->finish(), "");
  EXPECT_EQ(engine->calls().size(), decodes);
  // A window cut short by cancel() is not a failure.
  EXPECT_EQ(manager->failedWindowCount(), 0);
  manager->cleanup();
  EXPECT_TRUE(engine->cleanedUp());
  // cleanup() also lets go of the engine, so a new start fails with the error type used when none
  // is loaded.
  EXPECT_THROW(manager->startStreaming(AudioSource::microphone), ASRError);
}

}  // namespace
}  // namespace drovan
