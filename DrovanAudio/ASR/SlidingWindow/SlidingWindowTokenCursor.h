#pragma once

#include <cstdint>
#include <vector>

#include "ASR/SlidingWindow/SlidingWindowTokenUpdate.h"

namespace drovan {

// The emitter's record of what the consumer of a token stream holds after the last delivered
// revision. Every revision is made here, so none that breaks the lineage can be delivered:
// - same job, ordinal one more than the last, the last one not terminal;
// - previousTokenCount equal to the consumer's count;
// - last stable ≤ retained ≤ previous, and last stable ≤ new stable ≤ retained + new tokens;
// - 0 ≤ window start ≤ centre start, centre end ≤ window end, and the centre never moves back;
// - every new token has finite times with 0 ≤ start ≤ end, a confidence in [0, 1], and start
//   times that do not decrease.
// A refused step throws SlidingWindowTokenStreamError(invalidLineage) and changes nothing.
//
// Not thread-safe: owned by one recognizer and changed under its lock.
class SlidingWindowTokenCursor {
 public:
  // A fresh cursor: a new job, nothing delivered, both ranges empty at 0.
  SlidingWindowTokenCursor() = default;

  struct Step {
    std::int64_t retainedTokenCount = 0;
    std::int64_t stableTokenCount = 0;
    SampleRange window;
    SampleRange center;
    bool isConfirmed = false;
  };
  // The next non-terminal revision carrying `tokens`.
  SlidingWindowTokenUpdate advance(const Step& step, std::vector<TokenTiming> tokens);
  // The job's last revision: no tokens, every token final, window and centre kept.
  SlidingWindowTokenUpdate makeTerminalUpdate();

  const foundation::UUID& jobID() const noexcept { return jobID_; }
  std::int64_t ordinal() const noexcept { return ordinal_; }
  std::int64_t count() const noexcept { return count_; }
  std::int64_t stable() const noexcept { return stable_; }
  bool isTerminal() const noexcept { return isTerminal_; }
  const SampleRange& window() const noexcept { return window_; }
  const SampleRange& center() const noexcept { return center_; }

 private:
  foundation::UUID jobID_;
  std::int64_t ordinal_ = 0;
  std::int64_t count_ = 0;
  std::int64_t stable_ = 0;
  bool isTerminal_ = false;
  SampleRange window_;
  SampleRange center_;
};

}  // namespace drovan
