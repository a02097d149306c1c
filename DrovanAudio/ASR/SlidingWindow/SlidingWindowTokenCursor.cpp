/*
 * Builds token revisions from the counts and ranges of the last delivered one, refusing those that
 * would not fit. Both methods follow the same order: check against the stored state, build the
 * revision from the old values, then store the new ones. The terminal update sets a flag that
 * makes every later call on this cursor throw.
 */
#include "ASR/SlidingWindow/SlidingWindowTokenCursor.h"

#include <cmath>
#include <limits>
#include <utility>

namespace drovan {
namespace {

constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();

bool rangesNest(const SampleRange& window, const SampleRange& center) {
  return window.lowerBound >= 0 && window.lowerBound <= center.lowerBound &&
         center.upperBound <= window.upperBound;
}

bool tokensAreWellFormed(const std::vector<TokenTiming>& tokens) {
  // Only start times are ordered: equal starts and overlapping tokens pass, and the first token is
  // compared with 0.
  double lastStart = 0;
  for (const TokenTiming& token : tokens) {
    if (!std::isfinite(token.startTime) || !std::isfinite(token.endTime)) return false;
    if (token.startTime < 0 || token.startTime > token.endTime) return false;
    // Written as a negated range test so that a NaN confidence, for which every comparison is
    // false, is refused too.
    if (!(token.confidence >= 0 && token.confidence <= 1)) return false;
    if (token.startTime < lastStart) return false;
    lastStart = token.startTime;
  }
  return true;
}

[[noreturn]] void refuse() {
  throw SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Case::invalidLineage);
}

}  // namespace

SlidingWindowTokenUpdate SlidingWindowTokenCursor::advance(const Step& step,
                                                           std::vector<TokenTiming> tokens) {
  const auto added = static_cast<std::int64_t>(tokens.size());
  // With count 5 and stable 3, a step that retains 4 tokens and adds 2 may set stable anywhere
  // from 3 to 6, and the count becomes 6. The limit on the ordinal keeps the increment below from
  // overflowing.
  const bool fits = !isTerminal_ && ordinal_ < int64Max && stable_ <= step.retainedTokenCount &&
                    step.retainedTokenCount <= count_ && stable_ <= step.stableTokenCount &&
                    step.stableTokenCount <= step.retainedTokenCount + added &&
                    rangesNest(step.window, step.center) &&
                    step.center.lowerBound >= center_.lowerBound &&
                    step.center.upperBound >= center_.upperBound && tokensAreWellFormed(tokens);
  // Nothing has been stored yet at this point, so a refused step leaves the cursor usable for
  // another attempt.
  if (!fits) refuse();

  SlidingWindowTokenRevision revision{.jobID = jobID_,
                                      .ordinal = ordinal_ + 1,
                                      .previousTokenCount = count_,
                                      .retainedTokenCount = step.retainedTokenCount,
                                      .stableTokenCount = step.stableTokenCount,
                                      .window = step.window,
                                      .center = step.center,
                                      .isTerminal = false};
  ordinal_ = revision.ordinal;
  count_ = step.retainedTokenCount + added;
  stable_ = step.stableTokenCount;
  window_ = step.window;
  center_ = step.center;
  return SlidingWindowTokenUpdate{std::move(tokens), std::move(revision), step.isConfirmed};
}

SlidingWindowTokenUpdate SlidingWindowTokenCursor::makeTerminalUpdate() {
  if (isTerminal_ || ordinal_ >= int64Max || count_ < stable_ || !rangesNest(window_, center_)) {
    refuse();
  }
  // Retaining the whole count means nothing is cut, and a stable count equal to it makes every
  // token final.
  SlidingWindowTokenRevision revision{.jobID = jobID_,
                                      .ordinal = ordinal_ + 1,
                                      .previousTokenCount = count_,
                                      .retainedTokenCount = count_,
                                      .stableTokenCount = count_,
                                      .window = window_,
                                      .center = center_,
                                      .isTerminal = true};
  ordinal_ = revision.ordinal;
  stable_ = count_;
  isTerminal_ = true;
  return SlidingWindowTokenUpdate{{}, std::move(revision), false};
}

}  // namespace drovan
