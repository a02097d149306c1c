#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace drovan {

// Why text moved from the ghost tail into the committed text.
struct CommitReason {
  enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

  Kind kind = Kind::manualCommit;
  // The Unicode code point at which a punctuation commit happened; 0 for the other kinds.
  char32_t mark = 0;

  static CommitReason punctuation(char32_t mark) { return {Kind::punctuation, mark}; }
  static CommitReason debounceTimeout() { return {Kind::debounceTimeout, 0}; }
  static CommitReason manualCommit() { return {Kind::manualCommit, 0}; }
  static CommitReason endOfUtterance() { return {Kind::endOfUtterance, 0}; }

  friend bool operator==(const CommitReason&, const CommitReason&) = default;
};

struct CommitLayerUpdate {
  std::string committedText;
  std::string ghostText;
  // The committed text followed by the ghost text, with one space between them when the
  // committed text does not already end in whitespace.
  std::string totalText;
  // Absent on partials that committed nothing and on the update of reset().
  std::optional<CommitReason> lastCommitReason;
  std::chrono::system_clock::time_point timestamp;
};

// Turns the ever-changing partial transcript of a live recognizer into caption text: committed
// text that only grows, and a ghost tail that the next partial may still change. Text is
// committed at the last punctuation mark of a partial, on an end of utterance, on request and,
// when enabled, once no partial arrived for `debounceTimeout` seconds.
//
// processPartialText takes the text not yet committed: nothing in it is compared with the
// committed text, so a caller passing a recognizer's whole running transcript commits its
// earlier sentences again. Feed it the tail after what was committed (for example the part of
// the transcript since the last end of utterance).
//
// Texts are UTF-8; marks are code points. Invalid bytes are kept as they are and never match
// a mark.
//
// Threading: every operation is serialized by the layer's lock. The update callback runs
// inside the operation that produced the update, holding that lock, on the calling thread
// (or, for a pause commit, on the layer's timer thread); a callback that calls back into
// the layer gets dispatch::DispatchError instead of a deadlock. The timer thread exists
// only after the first partial without a mark and is joined on destruction. No operation
// throws otherwise.
class PunctuationCommitLayer {
 public:
  using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

  // `debounceTimeout` in seconds: a negative or NaN value is taken as 0, anything whose
  // nanoseconds do not fit an unsigned 64-bit integer (infinity included) as the largest
  // value that does.
  explicit PunctuationCommitLayer(double debounceTimeout = 1.5,
                                  std::set<char32_t> punctuationMarks = {U'.', U'?', U'!'},
                                  bool commitOnTimeout = true);
  ~PunctuationCommitLayer();
  PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
  PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

  double debounceTimeout() const { return debounceTimeout_; }
  const std::set<char32_t>& punctuationMarks() const { return punctuationMarks_; }
  bool commitOnTimeout() const { return commitOnTimeout_; }

  CommitLayerUpdate processPartialText(const std::string& text);
  CommitLayerUpdate processEOU();
  CommitLayerUpdate manualCommit();
  // Empties both texts and passes an empty update to the callback.
  void reset();
  // Replaces any earlier callback.
  void setUpdateCallback(UpdateCallback callback);

  std::string committedText() const;
  std::string ghostText() const;

 private:
  class Guard;

  void cancelTimerLocked();
  void startTimerLocked();
  void commitGhostLocked();
  CommitLayerUpdate makeUpdateLocked(std::optional<CommitReason> reason) const;
  void publishLocked(const CommitLayerUpdate& update);
  void timerLoop();

  const double debounceTimeout_;
  const std::set<char32_t> punctuationMarks_;
  const bool commitOnTimeout_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<std::thread::id> owner_{};
  std::string committedText_;
  std::string ghostText_;
  UpdateCallback updateCallback_;
  // Counts timer cancellations (wrapping); a pending timer commits only while the generation
  // it was started with is current.
  std::uint64_t debounceGeneration_ = 0;
  std::optional<std::uint64_t> armedGeneration_;
  // Absent with an armed timer: the pause is longer than the clock can express.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool stopping_ = false;
  std::thread timerThread_;
};

}  // namespace drovan
