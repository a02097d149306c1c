#include <gtest/gtest.h>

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

#include "Parakeet/AsrModels.h"
#include "SlidingWindow/SlidingWindowAsrManager.h"
#include "SlidingWindow/SlidingWindowAsrSession.h"
#include "Streaming/StreamingAsrManager.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

namespace tb = test_support::asrmodels;
using Source = AudioSource;

// Opens when told to; waits time out so that a broken test fails instead of hanging.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }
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

class FakeEngine : public StreamingAsrManager {
 public:
  explicit FakeEngine(Gate* gate = nullptr, bool resetFails = false)
      : gate_(gate), resetFails_(resetFails) {}
  std::string displayName() const override { return "Fake"; }
  void loadModels() override {
    if (gate_) gate_->wait();
    ++loads;
  }
  void appendAudio(const avf::AVAudioPCMBuffer&) override {}
  void processBufferedAudio() override {}
  std::string finish() override { return ""; }
  void reset() override {
    ++resets;
    if (resetFails_) throw std::runtime_error("reset failed");
  }
  void cleanup() override {}
  void setPartialTranscriptCallback(PartialTranscriptCallback) override {}
  std::string getPartialTranscript() const override { return ""; }

  std::atomic<int> loads = 0;
  std::atomic<int> resets = 0;

 private:
  Gate* gate_;
  bool resetFails_;
};

bool logged(const oslog::LogCapture& capture, const std::string& message) {
  for (const auto& record : capture.records()) {
    if (record.message == message) return true;
  }
  return false;
}

class SlidingWindowAsrSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { tb::writeParakeetBundle(folder_.path() / "bundle"); }

  // A session whose bundle comes from the tiny bundle folder, counting loads.
  SlidingWindowAsrSession::Services services() {
    return {.loadModels =
                [this] {
                  ++loads_;
                  if (gate_) gate_->wait();
                  if (failNextLoad_.exchange(false)) throw std::runtime_error("no models");
                  return AsrModels::loadLocal(folder_.path() / "bundle", AsrModelVersion::v3);
                },
            .createEngine =
                [this](StreamingModelVariant) {
                  ++enginesMade_;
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
  auto again = session.createStream(Source::microphone, SlidingWindowAsrConfig::defaultConfig());
  EXPECT_EQ(again, mic);
  EXPECT_EQ(again->config(), SlidingWindowAsrConfig::streaming());
  EXPECT_TRUE(
      logged(capture, "Stream already exists for source: microphone. Returning existing stream."));
  auto system = session.createStream(Source::system);
  EXPECT_NE(system, mic);
  EXPECT_EQ(system->source(), Source::system);
  session.loadModels();
  EXPECT_TRUE(logged(capture, "Models already loaded, skipping initialization"));
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(session.activeStreams().size(), 2u);

  // Removing forgets without stopping: the recognizer still finishes its audio.
  session.removeStream(Source::system);
  session.removeStream(Source::system);
  int removals = 0;
  for (const auto& record : capture.records()) {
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
    FAIL() << "created";
  } catch (const SlidingWindowAsrError& error) {
    EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
  }
  EXPECT_EQ(session.getStream(Source::microphone), nullptr);

  // A failed load leaves no bundle; the next request loads again.
  SlidingWindowAsrSession other(services());
  failNextLoad_ = true;
  EXPECT_THROW(other.createStream(Source::system), std::runtime_error);
  EXPECT_EQ(other.getStream(Source::system), nullptr);
  EXPECT_NE(other.createStream(Source::system), nullptr);
  EXPECT_EQ(loads_, 3);
}

TEST_F(SlidingWindowAsrSessionTest, OverlappingRequestsForOneSourceGetOneRecognizer) {
  Gate gate;
  gate_ = &gate;
  SlidingWindowAsrSession session(services());
  auto first = std::async(std::launch::async, [&] { return session.createStream(Source::system); });
  ASSERT_TRUE(gate.waitUntilEntered());
  auto second =
      std::async(std::launch::async, [&] { return session.createStream(Source::system); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gate.open();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(loads_, 1);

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
  SlidingWindowAsrSession session(
      {.loadModels = services().loadModels, .createEngine = [](StreamingModelVariant) {
         return std::make_unique<FakeEngine>(nullptr, /*resetFails=*/true);
       }});
  auto mic = session.createStream(Source::microphone);
  auto updates = mic->transcriptionUpdates();
  auto engine = session.createEngine(StreamingModelVariant::parakeetEou320ms, Source::system);
  session.cleanup();
  EXPECT_FALSE(updates.next().has_value());  // the recognizer was cancelled
  EXPECT_EQ(dynamic_cast<FakeEngine&>(*engine).resets, 1);
  EXPECT_TRUE(logged(capture, "Reset engine for source: system"));
  EXPECT_TRUE(logged(capture, "Cancelled stream for source: microphone"));
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(session.getEngine(Source::system), nullptr);
  EXPECT_EQ(session.getEngine(Source::microphone), nullptr);
  session.createStream(Source::microphone);
  EXPECT_EQ(loads_, 2);
}

}  // namespace
}  // namespace drovan
