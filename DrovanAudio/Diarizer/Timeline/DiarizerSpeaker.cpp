/*
 * Keeps one speaker's name, slot and two segment lists consistent while several threads use them.
 * Public methods that touch this state take the lock once and then work on the members or through
 * the file-local helpers, which take no lock themselves. Segments arrive at the back of the
 * tentative or finalized list, finalize() moves the tentative ones behind the finalized ones, and
 * the pop methods take from the back. Reads return copies, so a result stays valid after the lock
 * is released but does not follow later changes.
 */
#include "Diarizer/Timeline/DiarizerSpeaker.h"

#include <utility>

namespace drovan {
namespace {

using Guard = std::lock_guard<std::mutex>;

// The caller holds the speaker's lock. Segments are summed as they stand, padding included, so
// overlapping ones count twice.
float durationOf(const std::vector<DiarizerSegment>& segments) {
  float total = 0;
  for (const auto& s : segments) total += s.duration();
  return total;
}

std::int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
  std::int64_t total = 0;
  for (const auto& s : segments) total += s.length();
  return total;
}

// Copies the last segment out before pop_back() destroys it; an empty list gives nothing.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& list) {
  if (list.empty()) return std::nullopt;
  DiarizerSegment last = list.back();
  list.pop_back();
  return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(std::int64_t index, std::optional<std::string> name,
                                 foundation::UUID id)
    : id_(id), name_(std::move(name)), index_(index) {}

// Reads the snapshot without a lock, as the new object is not yet shared. The id is fresh, so the
// copy is a different speaker by id.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
  Guard g(lock_);
  return name_;
}
void DiarizerSpeaker::setName(std::optional<std::string> name) {
  Guard g(lock_);
  name_ = std::move(name);
}
std::int64_t DiarizerSpeaker::index() const {
  Guard g(lock_);
  return index_;
}
void DiarizerSpeaker::setIndex(std::int64_t index) {
  Guard g(lock_);
  index_ = index;
}

// Returns a copy because a reference would outlive the lock and could dangle when the timeline
// appends.
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
  Guard g(lock_);
  return finalized_;
}
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
  Guard g(lock_);
  finalized_ = std::move(segments);
}
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
  Guard g(lock_);
  return tentative_;
}
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
  Guard g(lock_);
  tentative_ = std::move(segments);
}

std::string DiarizerSpeaker::description() const {
  Guard g(lock_);
  return name_ ? *name_ : "Speaker " + std::to_string(index_);
}
bool DiarizerSpeaker::hasSegments() const {
  Guard g(lock_);
  return !finalized_.empty() || !tentative_.empty();
}
std::int64_t DiarizerSpeaker::segmentCount() const {
  Guard g(lock_);
  return static_cast<std::int64_t>(finalized_.size() + tentative_.size());
}
std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
  Guard g(lock_);
  return static_cast<std::int64_t>(finalized_.size());
}
std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
  Guard g(lock_);
  return static_cast<std::int64_t>(tentative_.size());
}
// Tentative segments follow the finalized ones in the stream, so the newest segment is looked for
// there first.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
  Guard g(lock_);
  if (!tentative_.empty()) return tentative_.back();
  if (!finalized_.empty()) return finalized_.back();
  return std::nullopt;
}
// Both sums are taken under one lock; otherwise a finalize() between them could count a segment
// twice or miss it.
float DiarizerSpeaker::speechDuration() const {
  Guard g(lock_);
  return durationOf(finalized_) + durationOf(tentative_);
}
float DiarizerSpeaker::finalizedSpeechDuration() const {
  Guard g(lock_);
  return durationOf(finalized_);
}
float DiarizerSpeaker::tentativeSpeechDuration() const {
  Guard g(lock_);
  return durationOf(tentative_);
}
std::int64_t DiarizerSpeaker::numSpeechFrames() const {
  Guard g(lock_);
  return framesOf(finalized_) + framesOf(tentative_);
}
std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
  Guard g(lock_);
  return framesOf(finalized_);
}
std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
  Guard g(lock_);
  return framesOf(tentative_);
}

// Appending behind the finalized list keeps stream order, and clearing the tentative list makes a
// repeated call add nothing.
void DiarizerSpeaker::finalize() {
  Guard g(lock_);
  finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
  tentative_.clear();
}
void DiarizerSpeaker::reset() {
  Guard g(lock_);
  finalized_.clear();
  tentative_.clear();
}
// Restores the speaker in place, so holders of a shared pointer see the old state and the id stays
// the same.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
  Guard g(lock_);
  index_ = snapshot.index;
  finalized_ = snapshot.finalizedSegments;
  tentative_ = snapshot.tentativeSegments;
  if (!keepingName) name_ = snapshot.name;
}
DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
  Guard g(lock_);
  return Snapshot{name_, index_, finalized_, tentative_};
}
// Keeping the capacity avoids a new allocation when the list is refilled with each block.
void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
  Guard g(lock_);
  tentative_.clear();
  if (!keepingCapacity) tentative_.shrink_to_fit();
}
void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
  Guard g(lock_);
  tentative_.push_back(segment);
}
void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
  Guard g(lock_);
  finalized_.push_back(segment);
}
void DiarizerSpeaker::append(const DiarizerSegment& segment) {
  Guard g(lock_);
  (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
  Guard g(lock_);
  return popBack(tentative_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
  Guard g(lock_);
  return popBack(finalized_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
  Guard g(lock_);
  return popBack(fromFinalized ? finalized_ : tentative_);
}
// Falls back to the finalized list only when no tentative segment exists, matching lastSegment().
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
  Guard g(lock_);
  return tentative_.empty() ? popBack(finalized_) : popBack(tentative_);
}
// Test and removal happen under one lock, so the segment the predicate accepted is the one
// removed. Only the last segment is looked at: when it is refused, earlier ones stay untested.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
  Guard g(lock_);
  auto& list = tentative_.empty() ? finalized_ : tentative_;
  if (list.empty() || !predicate(list.back())) return std::nullopt;
  return popBack(list);
}
// With frame 50, a last segment starting at 50 is removed and one starting at 49 stays. Locking is
// left to popLastIf(), since taking the lock here as well would lock it twice.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastStartingAtOrAfter(std::int64_t frame) {
  return popLastIf([frame](const DiarizerSegment& s) { return s.startFrame >= frame; });
}

}  // namespace drovan
