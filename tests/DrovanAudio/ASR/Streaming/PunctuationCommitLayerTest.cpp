#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "ASR/Streaming/PunctuationCommitLayer.h"
#include "dispatch/DispatchError.h"

namespace drovan {
namespace {

using namespace std::chrono_literals;

// Collects the updates a layer reports through its callback, from any thread.
class Recorder {
 public:
  void attach(PunctuationCommitLayer& layer) {
    layer.setUpdateCallback([this](const CommitLayerUpdate& update) {
      std::lock_guard lock(mutex_);
      updates_.push_back(update);
      changed_.notify_all();
    });
  }
  std::vector<CommitLayerUpdate> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  // Waits until `count` updates arrived, at most `limit`.
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return updates_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CommitLayerUpdate> updates_;
};

TEST(PunctuationCommitLayerTest, PartialsCommitAtTheLastMark) {
  struct Case {
    std::string text, committed, ghost, total;
    std::optional<CommitReason> reason;
  };
  const std::vector<Case> cases = {
      {"Hello world. This is", "Hello world. ", "This is", "Hello world. This is",
       CommitReason::punctuation(U'.')},
      {"Done.", "Done. ", "", "Done. ", CommitReason::punctuation(U'.')},
      {"Wait!   Then", "Wait!   ", "Then", "Wait!   Then", CommitReason::punctuation(U'!')},
      {"Hi. How are you? Fine", "Hi. How are you? ", "Fine", "Hi. How are you? Fine",
       CommitReason::punctuation(U'?')},
      {"no marks here", "", "no marks here", "no marks here", std::nullopt},
      {"", "", "", "", std::nullopt},
      {"?\t\nnext", "?\t\n", "next", "?\t\nnext", CommitReason::punctuation(U'?')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PunctuationCommitLayer layer(60, {U'.', U'?', U'!'});
    const auto update = layer.processPartialText(c.text);
    EXPECT_EQ(update.committedText, c.committed);
    EXPECT_EQ(update.ghostText, c.ghost);
    EXPECT_EQ(update.totalText, c.total);
    EXPECT_EQ(update.lastCommitReason, c.reason);
  }
  PunctuationCommitLayer noMarks(60, {});
  EXPECT_EQ(noMarks.processPartialText("Hi. there").ghostText, "Hi. there");
}

TEST(PunctuationCommitLayerTest, MarksAreCodePoints) {
  PunctuationCommitLayer layer(60, {U'\u3002', U'.'});
  // The ideographic full stop is three bytes; an invalid byte never matches and is kept.
  const auto update = layer.processPartialText("\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xFF ok");
  EXPECT_EQ(update.committedText, "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82 ");
  EXPECT_EQ(update.ghostText, "\xFF ok");
  EXPECT_EQ(update.lastCommitReason, CommitReason::punctuation(U'\u3002'));
  // A mark joined by a combining mark or a joiner is another character: the last whole mark
  // counts, and the ghost text never starts with a lone combining mark.
  const auto joined = layer.processPartialText("Hello.\u0301 world");
  EXPECT_EQ(joined.lastCommitReason, std::nullopt);
  EXPECT_EQ(joined.ghostText, "Hello.\u0301 world");
  const auto earlier = layer.processPartialText("One. Two.\u200D\u0301 three");
  EXPECT_EQ(earlier.lastCommitReason, CommitReason::punctuation(U'.'));
  EXPECT_EQ(earlier.ghostText, "Two.\u200D\u0301 three");
  // A truncated sequence at the end is one invalid byte, not a mark.
  EXPECT_EQ(layer.processPartialText("a\xE3\x80").lastCommitReason, std::nullopt);
  // Committed text ending in a no-break space needs no joining space.
  PunctuationCommitLayer nbsp(60);
  nbsp.processPartialText("x\xC2\xA0");
  nbsp.processEOU();
  EXPECT_EQ(nbsp.processEOU().committedText, "x\xC2\xA0");
  EXPECT_EQ(nbsp.processPartialText("y").totalText, "x\xC2\xA0y");
}

TEST(PunctuationCommitLayerTest, EndOfUtteranceManualCommitAndJoining) {
  // Committed "Hello world." (no marks, so no separator was added) and ghost "How are".
  PunctuationCommitLayer plain(60, {});
  Recorder recorder;
  recorder.attach(plain);
  plain.processPartialText("Hello world.");
  plain.processEOU();
  plain.processPartialText("How are");
  auto update = plain.processEOU();
  EXPECT_EQ(update.committedText, "Hello world. How are");
  EXPECT_EQ(update.ghostText, "");
  EXPECT_EQ(update.totalText, "Hello world. How are");
  EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());
  update = plain.processEOU();
  EXPECT_EQ(update.committedText, "Hello world. How are");
  EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());
  plain.processPartialText("more");
  update = plain.manualCommit();
  EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());
  EXPECT_EQ(update.totalText, "Hello world. How are more");
  plain.reset();

  PunctuationCommitLayer hi(60);
  hi.processPartialText("Hi there");
  hi.processEOU();
  update = hi.processPartialText("how are you? ok");
  EXPECT_EQ(update.committedText, "Hi there how are you? ");
  EXPECT_EQ(update.totalText, "Hi there how are you? ok");
  update = hi.processPartialText("and you");
  EXPECT_EQ(update.totalText, "Hi there how are you? and you");

  PunctuationCommitLayer other(60);
  other.processPartialText("Hi there");
  other.processEOU();
  EXPECT_EQ(other.processPartialText("and you").totalText, "Hi there and you");

  // Every update reached the callback, reset's with three empty texts and no reason.
  const auto updates = recorder.updates();
  ASSERT_EQ(updates.size(), 8u);
  EXPECT_EQ(updates[0].ghostText, "Hello world.");
  EXPECT_EQ(updates[0].lastCommitReason, std::nullopt);
  EXPECT_EQ(updates[6].lastCommitReason, CommitReason::manualCommit());
  EXPECT_EQ(updates[7].committedText, "");
  EXPECT_EQ(updates[7].ghostText, "");
  EXPECT_EQ(updates[7].totalText, "");
  EXPECT_EQ(updates[7].lastCommitReason, std::nullopt);
  EXPECT_TRUE(plain.committedText().empty());
}

TEST(PunctuationCommitLayerTest, PauseCommitsOnlyTheLatestGhost) {
  PunctuationCommitLayer layer(0.02);
  Recorder recorder;
  recorder.attach(layer);
  EXPECT_EQ(layer.processPartialText("no marks here").lastCommitReason, std::nullopt);
  ASSERT_TRUE(recorder.waitFor(2));
  auto updates = recorder.updates();
  EXPECT_EQ(updates[1].committedText, "no marks here");
  EXPECT_EQ(updates[1].ghostText, "");
  EXPECT_EQ(updates[1].lastCommitReason, CommitReason::debounceTimeout());

  // A second partial before the pause ends replaces the first timer: the commit comes a
  // whole pause after the second partial.
  PunctuationCommitLayer slow(0.2);
  Recorder slowRecorder;
  slowRecorder.attach(slow);
  slow.processPartialText("first");
  std::this_thread::sleep_for(100ms);
  const auto second = std::chrono::system_clock::now();
  slow.processPartialText("second");
  ASSERT_TRUE(slowRecorder.waitFor(3));
  updates = slowRecorder.updates();
  EXPECT_EQ(updates[2].committedText, "second");
  EXPECT_EQ(updates[2].lastCommitReason, CommitReason::debounceTimeout());
  EXPECT_GE(updates[2].timestamp - second, 200ms);

  // A punctuation commit cancels the pending pause although a ghost tail remains.
  PunctuationCommitLayer cancelled(0.02);
  Recorder cancelledRecorder;
  cancelledRecorder.attach(cancelled);
  cancelled.processPartialText("ghost");
  cancelled.processPartialText("done. tail");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cancelledRecorder.updates().size(), 2u);
  EXPECT_EQ(cancelled.ghostText(), "tail");
}

TEST(PunctuationCommitLayerTest, PausesThatNeverCommit) {
  // Disabled pause commits, and an empty partial whose timer finds nothing to commit.
  PunctuationCommitLayer off(0.005, {U'.'}, false);
  PunctuationCommitLayer empty(0.005);
  Recorder offRecorder, emptyRecorder;
  offRecorder.attach(off);
  emptyRecorder.attach(empty);
  off.processPartialText("stays ghost");
  empty.processPartialText("");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(offRecorder.updates().size(), 1u);
  EXPECT_EQ(off.ghostText(), "stays ghost");
  EXPECT_EQ(emptyRecorder.updates().size(), 1u);
  EXPECT_EQ(empty.committedText(), "");
}

TEST(PunctuationCommitLayerTest, TimeoutsOutsideTheRangeAreClamped) {
  const double largest = 18446744073.709551;
  const std::vector<std::pair<double, double>> cases = {
      {-1.0, 0.0},
      {std::nan(""), 0.0},
      {-std::numeric_limits<double>::infinity(), 0.0},
      {std::numeric_limits<double>::infinity(), largest},
      {1e300, largest},
      {0.25, 0.25},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    PunctuationCommitLayer layer(given);
    EXPECT_EQ(layer.debounceTimeout(), expected);
    Recorder recorder;
    recorder.attach(layer);
    layer.processPartialText("tail");
    if (expected == 0.0) {
      // A zero pause commits at once, on the timer thread.
      ASSERT_TRUE(recorder.waitFor(2));
      EXPECT_EQ(recorder.updates()[1].committedText, "tail");
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(recorder.updates().size(), 1u);
    }
    // Destroying the layer with a timer pending ends it promptly.
  }
}

TEST(PunctuationCommitLayerTest, CallbackCallingBackIsRefusedNotDeadlocked) {
  PunctuationCommitLayer layer(0.001);
  bool refused = false;
  int calls = 0;
  layer.setUpdateCallback([&](const CommitLayerUpdate&) {
    ++calls;
    try {
      layer.manualCommit();
    } catch (const dispatch::DispatchError& error) {
      refused = error.kind() == dispatch::DispatchError::Code::syncOnCurrentQueue;
    }
  });
  layer.processEOU();
  EXPECT_TRUE(refused);
  EXPECT_EQ(calls, 1);
  // The refusal on the timer thread neither ends it nor loses the commit.
  refused = false;
  layer.processPartialText("x");
  for (int i = 0; i < 500 && layer.committedText() != "x"; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(layer.committedText(), "x");
}

}  // namespace
}  // namespace drovan
