/*
 * Exercises a session that hands out one sliding-window recognizer per audio source, built on a
 * single load of a tiny model bundle, with streaming engines kept beside them. The fixture writes
 * the bundle to a temporary folder and gives the session loaders that count their calls and can
 * pause at a gate, so the tests can steer overlapping and failing requests. Captured log lines
 * show which path the session took. The last test records what two recognizers publish from
 * interleaved audio and compares it with recognizers that each run on a batch manager of their
 * own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/AsrModels.h"
#include "ASR/Parakeet/ParakeetRunner.h"
#include "ASR/SlidingWindow/SlidingWindowAsrManager.h"
#include "ASR/SlidingWindow/SlidingWindowAsrSession.h"
#include "ASR/Streaming/StreamingAsrManager.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ML/MLArrayCache.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "avf/AVAudioFormat.h"
#include "avf/AVAudioPCMBuffer.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

namespace tb = test_support::asrmodels;
using Source = AudioSource;

// Opens when told to; waits time out so that a broken test fails instead of hanging.
class Gate {
 public:
  // Opening is permanent: open_ is not set back, so one call releases the threads waiting now and
  // lets later wait() calls pass straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Records the arrival before blocking, so waitUntilEntered() can tell that a thread has reached
  // the gate and not merely been started.
  void wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    // Both kinds of waiter share one condition variable, so notify_all() is needed; each one's
    // predicate sorts out whether the wake-up was meant for it.
    changed_.notify_all();
    // The result is dropped on purpose: after ten seconds the caller carries on as if the gate had
    // opened.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }
  // Returns false if no thread has called wait() within ten seconds, which the tests turn into a
  // failed assertion.
  bool waitUntilEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool entered_ = false;
};

// Transcribes nothing. It can hold its caller inside loadModels() and can throw from reset(),
// which are the two moments the session tests need to control.
class FakeEngine : public StreamingAsrManager {
 public:
  explicit FakeEngine(Gate* gate = nullptr, bool resetFails = false)
      : gate_(gate), resetFails_(resetFails) {}
  std::string displayName() const override { return "Fake"; }
  void loadModels() override {
    // Blocks before counting, so a load held at the gate is not yet included in loads.
    if (gate_) gate_->wait();
    ++loads;
  }
  void appendAudio(const avf::AVAudioPCMBuffer&) override {}
  void processBufferedAudio() override {}
  std::string finish() override { return ""; }
  void reset() override {
    // Counted before the throw, so a failing reset still shows up as an attempt.
    ++resets;
    if (resetFails_) throw std::runtime_error("reset failed");
  }
  void cleanup() override {}
  void setPartialTranscriptCallback(PartialTranscriptCallback) override {}
  std::string getPartialTranscript() const override { return ""; }

  // Atomic because loadModels() can run on a std::async thread while the test thread holds the
  // same engine.
  std::atomic<int> loads = 0;
  std::atomic<int> resets = 0;

 private:
  // Not owned and may be null, which means no pause; a gate passed in has to outlive the calls to
  // loadModels().
  Gate* gate_;
  bool resetFails_;
};

// Matches whole messages only, so the expected text has to equal the logged line to the character.
bool logged(const oslog::LogCapture& capture, const std::string& message) {
  for (const auto& record : capture.records()) {
    if (record.message == message) return true;
  }
  return false;
}

// Waits until `capture` holds `message`, a line another thread logs whenever it gets to run;
// times out so that a broken test fails instead of hanging.
bool waitUntilLogged(const oslog::LogCapture& capture, const std::string& message) {
  // A steady clock keeps the limit at thirty seconds even if the system time is changed during the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The message is looked for before the deadline is checked, so a line that is already there
  // returns at once without sleeping.
  while (!logged(capture, message)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The route a recognizer's windows took before recognizers shared a runner: every call
// through a batch manager of its own, holding its own load of the bundle.
class BatchManagerEngine : public SlidingWindowEngine {
 public:
  // The manager gets the default transducer settings and loads the bundle here, so the engine is
  // ready to decode once constructed. The vocabulary is copied afterwards, as it is read from the
  // loaded manager.
  explicit BatchManagerEngine(const AsrModels& models)
      : manager_(ASRConfig(16000, TdtConfig::defaultConfig()), std::nullopt) {
    manager_.loadModels(models);
    vocabulary_ = manager_.vocabulary();
    version_ = models.version;
  }
  std::optional<AsrModelVersion> modelVersion() const override { return version_; }
  int sampleRate() const override { return 16000; }
  WindowDecodeResult decodeWindow(std::vector<float> samples, TdtDecoderState& decoderState,
                                  const std::vector<int>& previousTokens,
                                  const std::vector<int>& previousFrames, int startFrameOffset,
                                  bool isLastChunk, std::optional<Language> language,
                                  int stableTokenCount, int lastWindowTokenStart) override {
    return manager_.decodeWindow(std::move(samples), decoderState, previousTokens, previousFrames,
                                 startFrameOffset, isLastChunk, language, stableTokenCount,
                                 lastWindowTokenStart);
  }
  std::string convertTokensToText(const std::vector<int>& tokenIds) const override {
    return manager_.convertTokensToText(tokenIds);
  }
  // The manager works on three parallel lists while the engine interface passes one struct, so the
  // lists are unpacked for the call and the kept entries are packed again under the names the
  // interface uses.
  WindowDecodeResult removeUnknownTokens(const WindowDecodeResult& tokens) const override {
    auto kept =
        manager_.removeUnknownTokens(tokens.tokens, tokens.timestamps, tokens.confidences, {});
    return {
        .tokens = kept.tokenIds, .timestamps = kept.timestamps, .confidences = kept.confidences};
  }
  std::vector<TokenTiming> createTokenTimings(const WindowDecodeResult& tokens) const override {
    return manager_.createTokenTimings(tokens.tokens, tokens.timestamps, tokens.confidences, {});
  }
  float calculateConfidence(int tokenCount, bool isEmpty,
                            const std::vector<float>& confidences) const override {
    return manager_.calculateConfidence(tokenCount, isEmpty, confidences);
  }
  // An id outside the vocabulary gives an empty optional, which keeps it distinct from a piece
  // whose text is empty.
  std::optional<std::string> piece(int tokenId) const override {
    auto it = vocabulary_.find(tokenId);
    return it == vocabulary_.end() ? std::nullopt : std::optional(it->second);
  }
  std::string trailingWordText(const std::vector<int>& tokenIds) const override {
    return manager_.trailingWordText(tokenIds);
  }
  int trailingWordStartIndex(const std::vector<int>& tokenIds,
                             const std::vector<int>& frames) const override {
    return manager_.trailingWordStartIndex(tokenIds, frames);
  }
  void cleanup() override { manager_.cleanup(); }

 private:
  // Mutable gives the const overrides, such as convertTokensToText(), non-const access to the
  // manager.
  mutable AsrManager manager_;
  std::unordered_map<int, std::string> vocabulary_;
  std::optional<AsrModelVersion> version_;
};

// Everything a recognizer published for one audio, without what differs between runs (job
// ids, wall-clock times).
struct Published {
  std::vector<SlidingWindowTokenUpdate> tokenUpdates;
  // The fields follow the order of the emplace_back() call in Recording::finish(). The last two
  // are both strings, the confirmed and then the volatile transcript, so swapping them in one
  // place would still compile.
  std::vector<std::tuple<std::string, bool, float, std::vector<int>, std::vector<TokenTiming>,
                         std::string, std::string>>
      transcriptionUpdates;
  std::string finalText;
  // Compares every member exactly, confidences included, with no tolerance for floating-point
  // differences. Two recordings are equal only if their updates also match in number and order.
  bool operator==(const Published&) const = default;
};

// Feeds one recognizer and collects what it publishes. Both streams are taken in the constructor,
// so a Recording has to be made before the first send() for the early updates to be in it.
class Recording {
 public:
  explicit Recording(SlidingWindowAsrManager& recognizer)
      : recognizer_(recognizer),
        tokens_(recognizer.tokenUpdates()),
        updates_(recognizer.transcriptionUpdates()) {}

  void send(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    // The last piece may be short: with 640000 samples and from at 638400, a count of 4800 becomes
    // 1600. The subtraction is unsigned, so from must not lie past the end; the callers' loops
    // ensure that.
    count = std::min(count, samples.size() - from);
    auto buffer =
        avf::AVAudioPCMBuffer::make(avf::AVAudioFormat(16000, 1), avf::AVAudioFrameCount(count));
    std::copy_n(samples.data() + from, count, buffer->floatChannelData()[0]);
    // make() is given the capacity; the frame length is what says how many of those frames hold
    // audio.
    buffer->setFrameLength(avf::AVAudioFrameCount(count));
    recognizer_.streamAudio(std::move(buffer));
  }

  // Usable once, because it drains both streams. The order matters: the recognizer's finish()
  // decodes the remaining audio and lets the token loop reach its end, and cancel() has to wait
  // until that is done.
  Published finish() {
    Published out;
    out.finalText = recognizer_.finish();
    while (auto update = tokens_.next()) {
      // The job id differs from run to run, so it is overwritten with sixteen zero bytes;
      // otherwise no two recordings could compare equal.
      update->revision.jobID = foundation::UUID(std::array<std::uint8_t, 16>{});
      out.tokenUpdates.push_back(std::move(*update));
    }
    recognizer_.cancel();  // ends the transcription stream
    while (auto update = updates_.next()) {
      out.transcriptionUpdates.emplace_back(
          update->text, update->isConfirmed, update->confidence, update->tokenIds,
          update->tokenTimings, update->confirmedTranscript, update->volatileTranscript);
    }
    return out;
  }

 private:
  // Held by reference, so the recognizer has to outlive the recording.
  SlidingWindowAsrManager& recognizer_;
  SlidingWindowAsrManager::TokenStream tokens_;
  SlidingWindowAsrManager::TranscriptionStream updates_;
};

// The loaders from services() capture the fixture itself and read the gate pointers and the
// failure flag when they are called. A test can therefore set these after the session has been
// built, as long as the load in question has not begun.
class SlidingWindowAsrSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { tb::writeParakeetBundle(folder_.path() / "bundle"); }

  // A session whose bundle comes from the tiny bundle folder, counting loads.
  SlidingWindowAsrSession::Services services() {
    return {.loadModels =
                [this] {
                  // Counted ahead of the gate and the failure, so loads_ is the number of attempts
                  // and not of successes.
                  ++loads_;
                  if (gate_) gate_->wait();
                  // exchange() clears the flag as it reads it, so exactly one load fails and the
                  // following one goes through.
                  if (failNextLoad_.exchange(false)) throw std::runtime_error("no models");
                  return AsrModels::loadLocal(folder_.path() / "bundle", AsrModelVersion::v3);
                },
            .createEngine =
                [this](StreamingModelVariant) {
                  ++enginesMade_;
                  // The engine receives the gate that is set at this moment; changing engineGate_
                  // later does not affect engines already made.
                  return std::make_unique<FakeEngine>(engineGate_);
                }};
  }

  foundation::TemporaryDirectory folder_;
  std::atomic<int> loads_ = 0;
  std::atomic<int> enginesMade_ = 0;
  std::atomic<bool> failNextLoad_ = false;
  Gate* gate_ = nullptr;
  Gate* engineGate_ = nullptr;
};

TEST_F(SlidingWindowAsrSessionTest, OneRecognizerPerSourceSharingOneBundle) {
  oslog::LogCapture capture;
  SlidingWindowAsrSession session(services());
  auto mic = session.createStream(Source::microphone, SlidingWindowAsrConfig::streaming());
  // Asks for the same source with another configuration. The existing recognizer wins and keeps
  // the streaming settings it was created with; the new ones are ignored.
  auto again = session.createStream(Source::microphone, SlidingWindowAsrConfig::defaultConfig());
  EXPECT_EQ(again, mic);
  EXPECT_EQ(again->config(), SlidingWindowAsrConfig::streaming());
  EXPECT_TRUE(
      logged(capture, "Stream already exists for source: microphone. Returning existing stream."));
  auto system = session.createStream(Source::system);
  EXPECT_NE(system, mic);
  EXPECT_EQ(system->source(), Source::system);
  // The first createStream() has already loaded the bundle, so this explicit request only logs
  // that it was skipped and the count stays at one.
  session.loadModels();
  EXPECT_TRUE(logged(capture, "Models already loaded, skipping initialization"));
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(session.activeStreams().size(), 2u);

  // Removing forgets without stopping: the recognizer still finishes its audio.
  session.removeStream(Source::system);
  session.removeStream(Source::system);
  int removals = 0;
  for (const auto& record : capture.records()) {
    // The comparison adds 1 or 0. The second removal finds nothing to remove and must stay silent,
    // so the sum is 1.
    removals += record.message == "Removed stream for source: system";
  }
  EXPECT_EQ(removals, 1);
  EXPECT_EQ(session.getStream(Source::system), nullptr);
  EXPECT_EQ(system->finish(), "");

  // An engine lives beside the microphone's recognizer.
  auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, Source::microphone);
  EXPECT_EQ(session.getEngine(Source::microphone), engine);
  EXPECT_EQ(session.getStream(Source::microphone), mic);
  EXPECT_TRUE(logged(capture, "Creating Parakeet EOU 120M (160ms) engine for source: microphone"));
}

TEST_F(SlidingWindowAsrSessionTest, RecognizersThatCannotStartAreNotKept) {
  SlidingWindowAsrSession session(services());
  try {
    session.createStream(Source::microphone, SlidingWindowAsrConfig::custom(12.0, 0.8));
    // FAIL() records the failure and returns from the test; it throws nothing that the handler
    // below could catch.
    FAIL() << "created";
  } catch (const SlidingWindowAsrError& error) {
    EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
  }
  EXPECT_EQ(session.getStream(Source::microphone), nullptr);

  // A failed load leaves no bundle; the next request loads again.
  SlidingWindowAsrSession other(services());
  // Set just before the request, so the failure hits the first load of this second session.
  failNextLoad_ = true;
  EXPECT_THROW(other.createStream(Source::system), std::runtime_error);
  EXPECT_EQ(other.getStream(Source::system), nullptr);
  EXPECT_NE(other.createStream(Source::system), nullptr);
  // One load for the refused configuration, one that threw and one that succeeded. The first shows
  // that the bundle is loaded even when the configuration is then rejected.
  EXPECT_EQ(loads_, 3);
}

TEST_F(SlidingWindowAsrSessionTest, OverlappingRequestsForOneSourceGetOneRecognizer) {
  Gate gate;
  gate_ = &gate;
  SlidingWindowAsrSession session(services());
  auto first = std::async(std::launch::async, [&] { return session.createStream(Source::system); });
  // From here the first request is known to be inside the load, so the second one starts while no
  // recognizer exists yet.
  ASSERT_TRUE(gate.waitUntilEntered());
  auto second =
      std::async(std::launch::async, [&] { return session.createStream(Source::system); });
  // Gives the second request time to reach the session while the load is held. If it comes later
  // it finds the finished recognizer instead, so a slow machine weakens the overlap but does not
  // break the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gate.open();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(loads_, 1);

  // The same overlap for engines. Here the first request is held in the engine's loadModels(),
  // after createEngine has counted it, so a second engine made meanwhile would raise enginesMade_
  // to 2.
  Gate engineGate;
  engineGate_ = &engineGate;
  auto a = std::async(std::launch::async, [&] {
    return session.createEngine(StreamingModelVariant::nemotron560ms, Source::system);
  });
  ASSERT_TRUE(engineGate.waitUntilEntered());
  auto b = std::async(std::launch::async, [&] {
    return session.createEngine(StreamingModelVariant::nemotron560ms, Source::system);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  engineGate.open();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(enginesMade_, 1);
}

TEST_F(SlidingWindowAsrSessionTest, CleanupStopsEverythingAndForgetsTheBundle) {
  oslog::LogCapture capture;
  // Borrows only the bundle loader from a temporary Services. That is fine because the loader
  // captures the fixture, not the temporary.
  SlidingWindowAsrSession session(
      {.loadModels = services().loadModels, .createEngine = [](StreamingModelVariant) {
         // A throwing reset must not stop cleanup(): the checks below still expect the recognizer
         // to be cancelled and both maps to be empty.
         return std::make_unique<FakeEngine>(nullptr, /*resetFails=*/true);
       }});
  auto mic = session.createStream(Source::microphone);
  auto updates = mic->transcriptionUpdates();
  auto engine = session.createEngine(StreamingModelVariant::parakeetEou320ms, Source::system);
  session.cleanup();
  EXPECT_FALSE(updates.next().has_value());  // the recognizer was cancelled
  // The local pointer keeps the engine alive after the session has dropped it, so its counter can
  // still be read.
  EXPECT_EQ(dynamic_cast<FakeEngine&>(*engine).resets, 1);
  EXPECT_TRUE(logged(capture, "Reset engine for source: system"));
  EXPECT_TRUE(logged(capture, "Cancelled stream for source: microphone"));
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(session.getEngine(Source::system), nullptr);
  EXPECT_EQ(session.getEngine(Source::microphone), nullptr);
  // The session stays usable after cleanup(). Needing a second load shows that the bundle was let
  // go along with the recognizers.
  session.createStream(Source::microphone);
  EXPECT_EQ(loads_, 2);
}

// A recognizer made by the session loads and cleans up as one given the bundle directly does:
// the same lines, settings that are its own (not the defaults the shared runner was made
// with), and an emptied shared array cache after cleanup().
TEST_F(SlidingWindowAsrSessionTest, RecognizersLogTheirOwnLoadingSettingsAndCleanup) {
  SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig();
  TdtConfig tdt = TdtConfig::defaultConfig();
  // Two settings are changed from the defaults so that the logged description tells this
  // recognizer's settings apart from those of the shared runner.
  tdt.maxSymbolsPerStep = 3;
  tdt.boundarySearchFrames = 7;
  config.tdtConfig = tdt;
  const auto lines = [](const oslog::LogCapture& capture) {
    std::vector<std::string> messages;
    for (const auto& record : capture.records()) {
      // Keeps the recognizer and batch manager categories only, so lines logged under other
      // categories cannot disturb the exact sequence expected below.
      if (record.category == "SlidingWindowASR" || record.category == "ASR")
        messages.push_back(record.message);
    }
    return messages;
  };
  const auto loadLines = [](const std::string& settings) {
    return std::vector<std::string>{"Loading SlidingWindowAsrManager with provided models",
                                    "Recognition settings: " + settings,
                                    "Loading AsrManager with provided models",
                                    "AsrManager loaded successfully with provided models",
                                    "SlidingWindowAsrManager loaded successfully"};
  };
  // Returns the lines from first to last, both included. If either is missing the result is empty:
  // when first is not found, the second search starts at the end and finds nothing.
  const auto between = [](const std::vector<std::string>& all, const std::string& first,
                          const std::string& last) {
    const auto from = std::find(all.begin(), all.end(), first);
    const auto to = std::find(from, all.end(), last);
    return to == all.end() ? std::vector<std::string>() : std::vector<std::string>(from, to + 1);
  };

  SlidingWindowAsrSession session(services());
  std::vector<std::string> fromSession;
  // Declared outside the capture's block because the same recognizer is cleaned up at the end of
  // the test.
  std::shared_ptr<SlidingWindowAsrManager> mic;
  {
    oslog::LogCapture capture;
    mic = session.createStream(Source::microphone, config);
    // The recognizer's task says it started from its own thread, at a time of its choosing:
    // taken here, the line cannot fall among the loading lines captured next.
    ASSERT_TRUE(waitUntilLogged(capture, "Recognition task started, waiting for audio..."));
    fromSession = lines(capture);
  }
  const std::string own = session.runner()->sessionConfig(ASRConfig(16000, tdt)).description();
  const std::string defaults =
      session.runner()->sessionConfig(ASRConfig(16000, TdtConfig::defaultConfig())).description();
  // If the two descriptions were equal, the later check that the defaults are absent from the log
  // could not tell anything, so the test stops here.
  ASSERT_NE(own, defaults);
  EXPECT_EQ(between(fromSession, "Loading SlidingWindowAsrManager with provided models",
                    "SlidingWindowAsrManager loaded successfully"),
            loadLines(own));
  EXPECT_EQ(std::count(fromSession.begin(), fromSession.end(), "Recognition settings: " + defaults),
            0);

  // The same lines as a recognizer that is handed the bundle itself.
  {
    oslog::LogCapture capture;
    SlidingWindowAsrManager direct(config);
    direct.loadModels(AsrModels::loadLocal(folder_.path() / "bundle", AsrModelVersion::v3));
    EXPECT_EQ(between(lines(capture), "Loading SlidingWindowAsrManager with provided models",
                      "SlidingWindowAsrManager loaded successfully"),
              loadLines(own));
  }

  // Puts an array in the shared cache first; without it an empty cache after cleanup() would prove
  // nothing.
  MLArrayCache::shared().prewarm({{{1, 4}, coreml::MLMultiArrayDataType::float32}});
  ASSERT_GT(MLArrayCache::shared().keyCount(), 0u);
  oslog::LogCapture capture;
  mic->cleanup();
  EXPECT_EQ(MLArrayCache::shared().keyCount(), 0u);
  // Both lines are in the slice and it has just two entries, so the manager's line comes directly
  // before the recognizer's with nothing between them.
  EXPECT_EQ(between(lines(capture), "AsrManager resources cleaned up",
                    "SlidingWindowAsrManager resources cleaned up")
                .size(),
            2u);
}

// A null runner is refused like a missing bundle, without touching the recognizer.
TEST_F(SlidingWindowAsrSessionTest, ANullRunnerIsNotInitialized) {
  SlidingWindowAsrManager manager;
  try {
    manager.loadRunner(nullptr);
    FAIL() << "loaded";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
  }
  // Streaming is refused as well, so the failed call has not left the recognizer looking loaded.
  EXPECT_THROW(manager.startStreaming(Source::microphone), ASRError);
}

TEST_F(SlidingWindowAsrSessionTest, RecognizersShareOneRunnerAndPublishWhatTheBatchManagerDid) {
  // Two sources speaking at once, their windows decoded side by side on the one runner; each
  // must publish exactly what a recognizer over a batch manager of its own publishes.
  const std::vector<std::string> words = {"▁the",  "▁quick", "▁brown", "▁fox", "▁jump", "s",
                                          "▁over", "▁the",   "▁lazy",  "▁dog", "."};
  const std::vector<std::string> others = {"▁she", "▁sell", "s",   "<unk>", "▁sea",   "▁shell",
                                           "s",    ",",     "▁by", "▁the",  "▁shore", "!"};
  std::vector<int> micSaid, systemSaid;
  // Seventy-eight tokens are seven rounds of the eleven pieces and one more, so the speech breaks
  // off after "▁the".
  for (int i = 0; i < 78; ++i) micSaid.push_back(tb::token(words[std::size_t(i) % words.size()]));
  for (int i = 0; i < 96; ++i)
    systemSaid.push_back(tb::token(others[std::size_t(i) % others.size()]));
  const auto micAudio = tb::speak(tb::sayInOrder(micSaid, 3, 2, 4), 40 * 16000);
  const auto systemAudio = tb::speak(tb::sayInOrder(systemSaid, 5, 3, 1), 36 * 16000);
  const auto streaming = SlidingWindowAsrConfig::streaming();

  SlidingWindowAsrSession session(services());
  auto mic = session.createStream(Source::microphone, streaming);
  auto system = session.createStream(Source::system);
  ASSERT_NE(session.runner(), nullptr);
  EXPECT_EQ(session.runner().use_count(), 4);  // the session, both engines and this copy
  EXPECT_EQ(loads_, 1);

  Recording micRecording(*mic), systemRecording(*system);
  // Alternates pieces of 4800 samples, 0.3 s each, so both recognizers have work at the same time.
  // The loop runs to the end of the longer audio, and the checks inside stop the shorter one from
  // reading past its end.
  for (std::size_t sent = 0; sent < std::max(micAudio.size(), systemAudio.size()); sent += 4800) {
    if (sent < micAudio.size()) micRecording.send(micAudio, sent, 4800);
    if (sent < systemAudio.size()) systemRecording.send(systemAudio, sent, 4800);
  }
  // Neither recording is finished until both have received all their audio, which keeps the two
  // overlapping for the whole stream.
  const Published micPublished = micRecording.finish();
  const Published systemPublished = systemRecording.finish();
  // Only the microphone's text is held against the spoken tokens; the system audio, which contains
  // "<unk>", is judged by the comparison with the batch manager.
  EXPECT_EQ(micPublished.finalText, tb::textOf(micSaid));
  EXPECT_EQ(mic->failedWindowCount(), 0);
  EXPECT_EQ(system->failedWindowCount(), 0);

  const AsrModels models = AsrModels::loadLocal(folder_.path() / "bundle", AsrModelVersion::v3);
  // Builds a fresh recognizer for each audio and feeds it in the same 4800-sample pieces. Both
  // references stream as the system source, so the comparison also relies on nothing in Published
  // depending on the source.
  auto publishedByBatchManager = [&](const SlidingWindowAsrConfig& config,
                                     const std::vector<float>& audio) {
    SlidingWindowAsrManager recognizer(config);
    recognizer.loadEngine(std::make_shared<BatchManagerEngine>(models));
    recognizer.startStreaming(AudioSource::system);
    Recording recording(recognizer);
    for (std::size_t sent = 0; sent < audio.size(); sent += 4800) recording.send(audio, sent, 4800);
    return recording.finish();
  };
  const Published micExpected = publishedByBatchManager(streaming, micAudio);
  // The system recognizer was created without a configuration, so its reference uses the default
  // one.
  const Published systemExpected =
      publishedByBatchManager(SlidingWindowAsrConfig::defaultConfig(), systemAudio);
  // Two empty recordings would be equal too; these limits make sure that several updates were
  // really compared.
  ASSERT_GT(micExpected.tokenUpdates.size(), 3u);
  ASSERT_GT(systemExpected.tokenUpdates.size(), 2u);
  EXPECT_EQ(micPublished, micExpected);
  EXPECT_EQ(systemPublished, systemExpected);
  session.cleanup();
}

}  // namespace
}  // namespace drovan
