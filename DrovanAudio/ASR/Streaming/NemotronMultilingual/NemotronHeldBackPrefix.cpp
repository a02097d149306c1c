/*
 * Turns a frame boundary into a number of ids that may be shown: the boundary becomes a time, the
 * time a count of leading timings, and that count a position in the id list. Both searches resume
 * from remembered state, a run of ordered timings and one id position, which each call extends or
 * corrects. That state describes the lists of the previous call, so edits before their end must be
 * reported before the next search. A list that merely got shorter is partly caught by clamping.
 */
#include "ASR/Streaming/NemotronMultilingual/NemotronHeldBackPrefix.h"

#include <algorithm>

#include "foundation/Unicode.h"

namespace drovan {

namespace {

constexpr double kFrameSeconds = 0.08;

}  // namespace

// One letter, mark or number anywhere is enough; an empty string or bare punctuation gives false.
bool NemotronHeldBackPrefix::hasLexicalContent(const std::string& text) {
  for (const char32_t scalar : foundation::unicodeScalars(text)) {
    if (foundation::isLetter(scalar) || foundation::isMark(scalar) ||
        foundation::isNumber(scalar)) {
      return true;
    }
  }
  return false;
}

// An id position at or before the change stays, since the ids counted in front of it are
// untouched. One beyond it restarts at zero, because its count of untagged ids may no longer be
// true.
void NemotronHeldBackPrefix::changedFrom(std::size_t idIndex, std::size_t timingIndex) {
  orderedTimings_ = std::min(orderedTimings_, timingIndex);
  if (idIndex_ > idIndex) {
    idIndex_ = 0;
    untaggedBefore_ = 0;
  }
}

// Equal start times count as ordered: 0.0, 0.08, 0.08, 0.04 gives a run of 3. The run stays there
// on later calls until changedFrom() or a shorter list cuts it back.
void NemotronHeldBackPrefix::extendOrderedRun(const std::vector<TokenTiming>& timings) {
  orderedTimings_ = std::min(orderedTimings_, timings.size());
  while (orderedTimings_ < timings.size() &&
         (orderedTimings_ == 0 ||
          timings[orderedTimings_ - 1].startTime <= timings[orderedTimings_].startTime)) {
    ++orderedTimings_;
    ++entriesRead_;
  }
}

std::size_t NemotronHeldBackPrefix::timingsAtOrBefore(const std::vector<TokenTiming>& timings,
                                                      double time) {
  extendOrderedRun(timings);
  const auto ordered = timings.begin() + static_cast<std::ptrdiff_t>(orderedTimings_);
  // Bisection inside the ordered run, counted as the entries it reads.
  std::size_t low = 0, high = orderedTimings_;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    ++entriesRead_;
    if (timings[middle].startTime <= time)
      low = middle + 1;
    else
      high = middle;
  }
  // Stopping inside the run means the timing at low is already later than the given time, so the
  // leading stretch ends there. Only a run that qualifies whole is continued by the scan below.
  if (low < orderedTimings_) return low;
  std::size_t count = orderedTimings_;
  for (auto it = ordered; it != timings.end() && it->startTime <= time; ++it) {
    ++entriesRead_;
    ++count;
  }
  return count;
}

bool NemotronHeldBackPrefix::spanHasLexicalToken(const std::vector<TokenTiming>& timings,
                                                 std::int64_t startFrame,
                                                 std::int64_t lastSpeechFrame) {
  // For a span from frame 10 to frame 20 the window is 9 * 0.08 = 0.72 s to 25 * 0.08 = 2.0 s,
  // both ends included.
  const double lo = static_cast<double>(startFrame - 1) * kFrameSeconds;
  const double hi = static_cast<double>(lastSpeechFrame + 5) * kFrameSeconds;
  extendOrderedRun(timings);
  // Inside the ordered run only the timings from the first at or after `lo` up to `hi` can
  // match; every timing after the run is looked at.
  std::size_t low = 0, high = orderedTimings_;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    ++entriesRead_;
    if (timings[middle].startTime < lo)
      low = middle + 1;
    else
      high = middle;
  }
  for (std::size_t i = low; i < orderedTimings_ && timings[i].startTime <= hi; ++i) {
    ++entriesRead_;
    if (hasLexicalContent(timings[i].token)) return true;
  }
  for (std::size_t i = orderedTimings_; i < timings.size(); ++i) {
    ++entriesRead_;
    const auto& timing = timings[i];
    if (timing.startTime >= lo && timing.startTime <= hi && hasLexicalContent(timing.token)) {
      return true;
    }
  }
  return false;
}

std::size_t NemotronHeldBackPrefix::indexAfterTokens(const std::vector<Id>& ids,
                                                     const std::set<Id>& tags, std::size_t count) {
  if (idIndex_ > ids.size()) {
    idIndex_ = 0;
    untaggedBefore_ = 0;
  }
  // Back from the remembered position while it stands after more than `count` such ids...
  while (untaggedBefore_ > count) {
    // A count above zero means an untagged id stands before idIndex_, so this cannot step past the
    // start. That holds only while every call passes the same tags.
    --idIndex_;
    ++entriesRead_;
    if (!tags.count(ids[idIndex_])) --untaggedBefore_;
  }
  // ...then forward to the first id that is not a tag (the remembered position may be a tag).
  for (; idIndex_ < ids.size(); ++idIndex_) {
    ++entriesRead_;
    if (tags.count(ids[idIndex_])) continue;
    // Returning before counting leaves the position on this id for the next call. For ids tag, a,
    // b, tag, c and a count of 2, the result is 4, so the tag after b is included.
    if (untaggedBefore_ == count) return idIndex_;
    ++untaggedBefore_;
  }
  return ids.size();
}

std::size_t NemotronHeldBackPrefix::publishableCount(const std::vector<Id>& ids,
                                                     const std::vector<TokenTiming>& timings,
                                                     const std::set<Id>& langTagTokenIds,
                                                     std::optional<Span> span,
                                                     std::int64_t tailStartFrame) {
  std::int64_t boundary = tailStartFrame;
  if (span) {
    // No rescue will follow such a span.
    if (span->overflowed || spanHasLexicalToken(timings, span->startFrame, span->lastSpeechFrame))
      return ids.size();
    boundary = span->startFrame - span->preRollFrames;
  }
  // Pre-roll can reach before the stream's start: start frame 2 with 5 pre-roll frames gives -3,
  // which becomes 0, and timings stamped 0.0 still count.
  const double boundaryTime =
      static_cast<double>(std::max<std::int64_t>(boundary, 0)) * kFrameSeconds;
  // The number of timings is used as a number of untagged ids, which relies on each untagged id
  // having one timing and each tag none.
  return indexAfterTokens(ids, langTagTokenIds, timingsAtOrBefore(timings, boundaryTime));
}

}  // namespace drovan
