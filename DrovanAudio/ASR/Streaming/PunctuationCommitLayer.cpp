/*
 * Splits partial transcripts at their last punctuation mark, moving the front into the committed
 * text and keeping the tail as ghost text that the next partial replaces. Operations that change
 * the texts follow one sequence under the lock: cancel the timer, update the strings, build a
 * snapshot, hand it to the callback. A partial without a mark can also arm a timer, and a single
 * background thread commits the ghost if that wait runs out undisturbed. The generation counter
 * lets a later operation invalidate a wait already under way.
 */
#include "ASR/Streaming/PunctuationCommitLayer.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "dispatch/DispatchError.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

// Decodes the code point starting at `pos`; an invalid or truncated sequence reads as one
// byte that matches nothing (U+FFFD).
char32_t decodeAt(const std::string& text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  // Set up front so that the failing returns below advance the scan by one byte, and the bytes
  // after a bad lead are decoded afresh.
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t extra = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    value = lead & 0x07;
  } else {
    return 0xFFFD;
  }
  if (pos + extra >= text.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= extra; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0xFFFD;
    value = (value << 6) | (next & 0x3F);
  }
  static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 AE would
  // otherwise decode to 0x2E and count as a full stop, but 0x2E is below the 0x80 minimum for two
  // bytes.
  if (value < smallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0xFFFD;
  }
  length = extra + 1;
  return value;
}

bool isUnicodeWhitespace(char32_t c) {
  switch (c) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Code point boundaries of `text`, in order, each with its value.
struct CodePoint {
  std::size_t offset;
  std::size_t length;
  char32_t value;
};

std::vector<CodePoint> codePoints(const std::string& text) {
  std::vector<CodePoint> points;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const char32_t value = decodeAt(text, pos, length);
    points.push_back({pos, length, value});
    pos += length;
  }
  return points;
}

bool endsInWhitespace(const std::string& text) {
  const auto points = codePoints(text);
  return !points.empty() && isUnicodeWhitespace(points.back().value);
}

void appendJoined(std::string& committed, const std::string& text) {
  if (!committed.empty() && !endsInWhitespace(committed)) committed += ' ';
  committed += text;
}

double clampedTimeout(double seconds) {
  // The largest number of seconds whose nanoseconds still fit an unsigned 64-bit integer.
  constexpr double largest = 18446744073.709551;
  // NaN needs its own test because NaN <= 0 is false; infinity is caught by the comparison with
  // the largest value.
  if (std::isnan(seconds) || seconds <= 0) return 0;
  return seconds > largest ? largest : seconds;
}

}  // namespace

// Holds the layer's lock for one operation and refuses a call back into the layer from the
// thread that holds it (from inside the update callback).
class PunctuationCommitLayer::Guard {
 public:
  explicit Guard(const PunctuationCommitLayer& layer)
      : layer_(const_cast<PunctuationCommitLayer&>(layer)) {
    // Only the owning thread can have stored its own id, so this test is reliable before the lock
    // is taken, and it has to come first because a std::mutex must not be locked twice by one
    // thread. A throw here skips the destructor, so the outer holder's mark stays in place.
    if (layer_.owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
      throw dispatch::DispatchError(dispatch::DispatchError::Code::syncOnCurrentQueue,
                                    "The commit layer was called from inside its own update "
                                    "callback");
    }
    lock_ = std::unique_lock(layer_.mutex_);
    layer_.owner_.store(std::this_thread::get_id(), std::memory_order_release);
  }
  // The body runs before lock_ is destroyed, so the owner is cleared while the mutex is still held
  // and cannot wipe out the id of the next holder.
  ~Guard() { layer_.owner_.store(std::thread::id(), std::memory_order_release); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  PunctuationCommitLayer& layer_;
  std::unique_lock<std::mutex> lock_;
};

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout,
                                               std::set<char32_t> punctuationMarks,
                                               bool commitOnTimeout)
    : debounceTimeout_(clampedTimeout(debounceTimeout)),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout) {}

PunctuationCommitLayer::~PunctuationCommitLayer() {
  {
    // stopping_ changes under the mutex so the timer thread cannot miss it between testing its
    // condition and going to sleep. The lock is released before the join, since that thread needs
    // it to leave its loop.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (timerThread_.joinable()) timerThread_.join();
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
  Guard guard(*this);
  cancelTimerLocked();
  const auto points = codePoints(text);
  std::size_t markIndex = points.size();
  if (!punctuationMarks_.empty()) {
    for (std::size_t i = points.size(); i-- > 0;) {
      // A mark followed by a combining mark (or a joiner) is another character, as "e" and
      // "e" + U+0301 are: committing at it would start the ghost text with a lone mark.
      const bool joined = i + 1 < points.size() && (foundation::isMark(points[i + 1].value) ||
                                                    points[i + 1].value == 0x200D);
      if (!joined && punctuationMarks_.count(points[i].value) != 0) {
        markIndex = i;
        break;
      }
    }
  }
  if (markIndex == points.size()) {
    // An empty partial lands here too: it clears the ghost, and any timer it arms finds nothing to
    // commit.
    ghostText_ = text;
    startTimerLocked();
    auto update = makeUpdateLocked(std::nullopt);
    publishLocked(update);
    return update;
  }
  // From here on positions are byte offsets, not code point indexes. For "Hi. You? ok" with the
  // default marks, the question mark is at 7, afterMark is 8 and rest is 9, so "Hi. You? " is
  // committed and "ok" becomes the ghost.
  const std::size_t afterMark = points[markIndex].offset + points[markIndex].length;
  std::size_t rest = afterMark;
  for (std::size_t i = markIndex + 1; i < points.size() && isUnicodeWhitespace(points[i].value);
       ++i) {
    rest = points[i].offset + points[i].length;
  }
  // Whitespace found after the mark is committed as it stands; without any, one space is added, so
  // "Hi.You" gives "Hi. " and "You".
  const std::string separator =
      rest > afterMark ? text.substr(afterMark, rest - afterMark) : std::string(1, ' ');
  appendJoined(committedText_, text.substr(0, afterMark) + separator);
  ghostText_ = text.substr(rest);
  auto update = makeUpdateLocked(CommitReason::punctuation(points[markIndex].value));
  publishLocked(update);
  return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
  Guard guard(*this);
  cancelTimerLocked();
  commitGhostLocked();
  auto update = makeUpdateLocked(CommitReason::endOfUtterance());
  publishLocked(update);
  return update;
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
  Guard guard(*this);
  cancelTimerLocked();
  commitGhostLocked();
  auto update = makeUpdateLocked(CommitReason::manualCommit());
  publishLocked(update);
  return update;
}

void PunctuationCommitLayer::reset() {
  Guard guard(*this);
  cancelTimerLocked();
  committedText_.clear();
  ghostText_.clear();
  publishLocked(makeUpdateLocked(std::nullopt));
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
  Guard guard(*this);
  updateCallback_ = std::move(callback);
}

std::string PunctuationCommitLayer::committedText() const {
  Guard guard(*this);
  return committedText_;
}

std::string PunctuationCommitLayer::ghostText() const {
  Guard guard(*this);
  return ghostText_;
}

// Needs mutex_ held. Either change makes a waiting timer thread give up its commit; the
// notification makes it look at once instead of sleeping to its old deadline.
void PunctuationCommitLayer::cancelTimerLocked() {
  armedGeneration_.reset();
  ++debounceGeneration_;  // unsigned: wraps around
  wake_.notify_all();
}

void PunctuationCommitLayer::startTimerLocked() {
  cancelTimerLocked();
  // A layer that never commits on a pause needs no timer at all: its timer would stop
  // before committing anyway.
  if (!commitOnTimeout_) return;
  const auto now = std::chrono::steady_clock::now();
  const double waitNs = std::trunc(debounceTimeout_ * 1e9);
  const double roomNs =
      static_cast<double>(std::chrono::steady_clock::time_point::max().time_since_epoch().count() -
                          now.time_since_epoch().count());
  // Half the remaining clock range leaves ample margin for the addition. On a nanosecond clock 1.5
  // s becomes 1.5e9 and gets a deadline, while the clamped maximum of about 1.8e19 does not and
  // waits until cancelled or stopped.
  if (waitNs < roomNs * 0.5) {
    deadline_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::nanoseconds(static_cast<std::int64_t>(waitNs)));
  } else {
    deadline_.reset();
  }
  armedGeneration_ = debounceGeneration_;
  // The thread is created once and reused. It starts by locking mutex_, so it cannot see the state
  // until the current operation, callback included, has finished.
  if (!timerThread_.joinable()) timerThread_ = std::thread([this] { timerLoop(); });
  wake_.notify_all();
}

void PunctuationCommitLayer::commitGhostLocked() {
  if (ghostText_.empty()) return;
  appendJoined(committedText_, ghostText_);
  ghostText_.clear();
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdateLocked(
    std::optional<CommitReason> reason) const {
  CommitLayerUpdate update;
  update.committedText = committedText_;
  update.ghostText = ghostText_;
  if (ghostText_.empty()) {
    update.totalText = committedText_;
  } else {
    // Joined on a copy, so a separating space added here never enters committedText_.
    update.totalText = committedText_;
    appendJoined(update.totalText, ghostText_);
  }
  update.lastCommitReason = reason;
  update.timestamp = std::chrono::system_clock::now();
  return update;
}

void PunctuationCommitLayer::publishLocked(const CommitLayerUpdate& update) {
  if (updateCallback_) updateCallback_(update);
}

void PunctuationCommitLayer::timerLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!armedGeneration_) {
      wake_.wait(lock);
      continue;
    }
    const std::uint64_t generation = *armedGeneration_;
    if (deadline_) {
      const auto deadline = *deadline_;
      // Waiting releases the mutex, so the predicate compares against the copies taken above. An
      // empty optional differs from any value, so a cancelled timer ends the wait just as a
      // rearmed one does.
      wake_.wait_until(lock, deadline, [&] {
        return stopping_ || armedGeneration_ != generation ||
               std::chrono::steady_clock::now() >= deadline;
      });
    } else {
      wake_.wait(lock, [&] { return stopping_ || armedGeneration_ != generation; });
    }
    if (stopping_ || armedGeneration_ != generation || debounceGeneration_ != generation) {
      continue;
    }
    // Disarmed before committing, so the next pass sleeps until a new partial arms the timer
    // instead of handling this pause again.
    armedGeneration_.reset();
    if (ghostText_.empty()) continue;
    commitGhostLocked();
    // This thread took mutex_ without a Guard, so it records itself as owner by hand; a callback
    // calling back in then gets the DispatchError rather than locking twice.
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
    try {
      publishLocked(makeUpdateLocked(CommitReason::debounceTimeout()));
    } catch (...) {
      // A throwing callback must not end the timer thread; the commit itself stands.
    }
    owner_.store(std::thread::id(), std::memory_order_release);
  }
}

}  // namespace drovan
