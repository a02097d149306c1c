/*
 * Turns frame-wise probabilities into padded, gap-merged segments for each speaker slot. A block
 * passes through buildSegments() twice: the finalized frames update the per-slot scratches, then
 * the cursor advances and the tentative frames run on copies of them. emit() adds each segment to
 * the returned update and, when segments are stored, to the slot's speaker. One non-recursive
 * mutex guards predictions, cursor, scratches and the speaker map; private helpers expect it to be
 * held and must not call the public methods that lock it. Speakers have their own lock, taken
 * after the timeline's.
 */
#include "Diarizer/Timeline/DiarizerTimeline.h"

#include <cmath>
#include <utility>

#include "Diarizer/Timeline/DiarizerTimelineError.h"

namespace drovan {
namespace {

using Guard = std::lock_guard<std::mutex>;
constexpr std::int64_t kMaxFrame = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinFrame = std::numeric_limits<std::int64_t>::min();

// Frame arithmetic saturates: padding and gap settings are the caller's and may be extreme.
std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // An addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxFrame : kMinFrame;
  return r;
}
std::int64_t minus(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Subtracting a negative b can only overflow upwards, subtracting a positive one only downwards.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMaxFrame : kMinFrame;
  return r;
}

// Lets the constructors call validate() inside their initializer lists, before config_ is
// initialised.
const DiarizerTimelineConfig& checked(const DiarizerTimelineConfig& config) {
  config.validate();
  return config;
}

std::vector<DiarizerTimeline::SegmentScratch> freshScratches(std::int64_t count) {
  return std::vector<DiarizerTimeline::SegmentScratch>(static_cast<std::size_t>(count));
}

}  // namespace

DiarizerTimeline::DiarizerTimeline(const DiarizerTimelineConfig& config)
    : config_(checked(config)), scratches_(freshScratches(config.numSpeakers)) {}

DiarizerTimeline::DiarizerTimeline(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions,
                                   const DiarizerTimelineConfig& config, bool isComplete)
    : DiarizerTimeline(config) {
  // The returned update is dropped here, so the built segments can be read afterwards only from
  // the speakers, which are filled when storeSegments is on.
  rebuild(finalizedPredictions, tentativePredictions, false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, const DiarizerTimelineConfig& config)
    : config_(checked(config)),
      finalizedPredictions_(snapshot.finalizedPredictions),
      tentativePredictions_(snapshot.tentativePredictions),
      finalizedCursorFrame_(snapshot.numFinalizedFrames),
      scratches_(snapshot.scratches) {
  // The segment builder indexes the scratches by slot up to numSpeakers, so a snapshot with
  // another slot count would be read out of bounds.
  if (static_cast<std::int64_t>(scratches_.size()) != config_.numSpeakers) {
    throw DiarizerTimelineError::invalidConfiguration(
        "the snapshot has " + std::to_string(scratches_.size()) + " speaker slots, not " +
        std::to_string(config_.numSpeakers));
  }
  validatePredictionCounts(finalizedPredictions_.size(), tentativePredictions_.size());
  if (config_.storeSegments) {
    for (const auto& [slot, speaker] : snapshot.speakers) {
      // The new speakers share nothing with those the snapshot was taken from: they have new ids
      // and their own lists.
      speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
    }
  }
}

// ---- Feeding ----

void DiarizerTimeline::validatePredictionCounts(std::size_t finalized,
                                                std::size_t tentative) const {
  // Values are frame-major, so a partial frame would shift later values to the wrong slot. With 4
  // slots, 10 values leave a remainder of 2 and throw.
  const auto slots = static_cast<std::size_t>(config_.numSpeakers);
  if (finalized % slots != 0) {
    throw DiarizerTimelineError::misalignedFinalizedPredictions(
        static_cast<std::int64_t>(finalized), config_.numSpeakers);
  }
  if (tentative % slots != 0) {
    throw DiarizerTimelineError::misalignedTentativePredictions(
        static_cast<std::int64_t>(tentative), config_.numSpeakers);
  }
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(
    std::span<const float> finalizedPredictions, std::span<const float> tentativePredictions) {
  Guard g(lock_);
  validatePredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
  const auto slots = static_cast<std::int64_t>(config_.numSpeakers);
  // The block is placed at the cursor, directly behind the finalized frames applied so far.
  return applyChunkLocked(DiarizerChunkResult(
      finalizedCursorFrame_, {finalizedPredictions.begin(), finalizedPredictions.end()},
      static_cast<std::int64_t>(finalizedPredictions.size()) / slots,
      {tentativePredictions.begin(), tentativePredictions.end()},
      static_cast<std::int64_t>(tentativePredictions.size()) / slots));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  Guard g(lock_);
  return applyChunkLocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::applyChunkLocked(const DiarizerChunkResult& chunk) {
  // Checked before the first change, so a misaligned block throws and leaves the timeline as it
  // was. Frame positions come from the cursor and the array sizes, not from the chunk's startFrame
  // or frame counts.
  validatePredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
  // Without a limit everything is stored; with a limit of 0 the values are not copied in at all,
  // though segments are still built from the chunk.
  if (!config_.maxStoredFrames || *config_.maxStoredFrames != 0) {
    finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                 chunk.finalizedPredictions.end());
    trimStoredPredictions();
  }
  tentativePredictions_ = chunk.tentativePredictions;
  // The new tentative block replaces the previous guess, so its segments must go first or they
  // would pile up beside the new ones.
  for (auto& entry : speakers_) entry.second->clearTentative(true);
  SegmentLists segments;
  // The builder takes its first frame from the cursor, so this pass must run before the cursor
  // advances and the tentative pass after it. With the cursor at 100, 10 finalized frames cover
  // 100 to 109 and the tentative ones start at 110.
  buildSegments(chunk.finalizedPredictions, true, false, segments);
  // The cursor follows the frames actually applied, so it always matches the segments.
  finalizedCursorFrame_ +=
      static_cast<std::int64_t>(chunk.finalizedPredictions.size()) / config_.numSpeakers;
  buildSegments(chunk.tentativePredictions, false, true, segments);
  return DiarizerTimelineUpdate{std::move(segments.finalized), std::move(segments.tentative),
                                chunk};
}

void DiarizerTimeline::finalize() {
  Guard g(lock_);
  finalizeLocked();
}

void DiarizerTimeline::finalizeLocked() {
  // Accepts the current guess as final: its values, its frames and its segments all move to the
  // finalized side. A second call without new input finds nothing tentative and adds nothing.
  finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                               tentativePredictions_.end());
  // The count comes from the size of tentativePredictions_, so it has to be read before the clear
  // below.
  finalizedCursorFrame_ += tentativeFramesLocked();
  tentativePredictions_.clear();
  for (auto& entry : speakers_) entry.second->finalize();
  trimStoredPredictions();
  // The last tentative pass already emitted every pending segment and open run; they are
  // now final, so the builder starts afresh instead of emitting them again.
  scratches_ = freshScratches(config_.numSpeakers);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::span<const float> finalizedPredictions,
                                                 std::span<const float> tentativePredictions,
                                                 bool keepingSpeakers, bool isComplete) {
  Guard g(lock_);
  // Runs before the reset, so input that is refused does not cost the existing contents.
  validatePredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
  resetLocked(keepingSpeakers);
  finalizedPredictions_.assign(finalizedPredictions.begin(), finalizedPredictions.end());
  tentativePredictions_.assign(tentativePredictions.begin(), tentativePredictions.end());
  SegmentLists segments;
  buildSegments(finalizedPredictions, true, false, segments);
  const std::int64_t finalizedFrames =
      static_cast<std::int64_t>(finalizedPredictions.size()) / config_.numSpeakers;
  const std::int64_t tentativeFrames =
      static_cast<std::int64_t>(tentativePredictions.size()) / config_.numSpeakers;
  // As with a fed chunk, the cursor moves between the passes; here the stream starts at frame 0,
  // so it is set, not added to.
  finalizedCursorFrame_ = finalizedFrames;
  buildSegments(tentativePredictions, false, true, segments);
  // Finalizing changes the timeline only: the returned update still lists the segments of the tail
  // as tentative.
  if (isComplete) {
    finalizeLocked();
  } else {
    trimStoredPredictions();
  }
  return DiarizerTimelineUpdate{
      std::move(segments.finalized), std::move(segments.tentative),
      DiarizerChunkResult(
          0, {finalizedPredictions.begin(), finalizedPredictions.end()}, finalizedFrames,
          {tentativePredictions.begin(), tentativePredictions.end()}, tentativeFrames)};
}

// ---- Segment builder ----

void DiarizerTimeline::buildSegments(std::span<const float> predictions, bool finalized,
                                     bool flushOpenSegments, SegmentLists& out) {
  // An empty tentative block still has to run, because the pending segment and the open run left
  // by the finalized pass are reported there.
  if (predictions.empty() && !flushOpenSegments) return;
  const std::int64_t slots = config_.numSpeakers;
  const std::int64_t frames = static_cast<std::int64_t>(predictions.size()) / slots;
  const std::int64_t base = finalizedCursorFrame_;
  const std::int64_t end = plus(base, frames);
  const std::int64_t pad = plus(config_.onsetPadFrames, config_.offsetPadFrames);
  // Since both ends carry padding, comparing padded bounds with this length demands minFramesOn
  // unpadded frames. With pads 2 and 3 and minFramesOn 5, frames 10 to 14 give [8, 18), exactly
  // the required 10.
  const std::int64_t minLength = plus(pad, config_.minFramesOn);
  // A segment ending before this limit is too far back for a run in the next block to merge with
  // it. With end 100, minFramesOff 4 and pads totalling 5 the limit is 91: an end of 90 is
  // emitted, 91 waits.
  const std::int64_t finalizeLimit = minus(minus(end, config_.minFramesOff), pad);
  const float onset = config_.onsetThreshold;
  const float offset = config_.offsetThreshold;
  const DiarizerActivityType activityType = config_.activityType;

  for (std::int64_t slot = 0; slot < slots; ++slot) {
    // The tentative pass works on a copy: tentative frames leave no trace in the builder.
    SegmentScratch s = scratches_[static_cast<std::size_t>(slot)];
    for (std::int64_t i = 0; i < frames; ++i) {
      const std::int64_t frame = base + i;
      const float p = predictions[static_cast<std::size_t>(i * slots + slot)];
      // Two thresholds keep a run from flickering: with onset 0.6 and offset 0.4, a value of 0.5
      // continues a run but does not start one.
      if (!s.speaking) {
        if (!(p > onset)) continue;  // NaN never starts a run
        // The run is collected in the unmerged fields until its length is known, so a run that
        // proves too short leaves the pending segment's end and activity untouched.
        s.unmergedStartFrame = minus(frame, config_.onsetPadFrames);
        s.unmergedActivitySum = evaluateActivity(activityType, p);
        s.unmergedActiveFrameCount = 1;
        s.speaking = true;
        // Decides whether the gap separates two segments. With minFramesOff 4 and a pending end of
        // 20, a padded start of 24 still merges, while 25 emits the pending segment and starts a
        // new one.
        if (s.hasSegment && plus(s.endFrame, config_.minFramesOff) < s.unmergedStartFrame) {
          emit(slot, s, finalized, out);
          s.activitySum = 0;
          s.activeFrameCount = 0;
          s.startFrame = s.unmergedStartFrame;
        } else if (!s.hasSegment) {
          s.startFrame = s.unmergedStartFrame;
        }
        // While a run is open nothing counts as pending, even if it joined an earlier segment; the
        // end of the run decides again. So hasSegment and speaking are not both true when the
        // frame loop ends.
        s.hasSegment = false;
      } else if (p >= offset) {
        s.unmergedActivitySum += evaluateActivity(activityType, p);
        s.unmergedActiveFrameCount += 1;
      } else {  // below the offset threshold, or NaN: the run ends here
        s.speaking = false;
        const std::int64_t runEnd = plus(frame, config_.offsetPadFrames);
        // A long enough run is added to the segment, whose start stays that of the first merged
        // run. Only active frames enter the sum, so bridged gaps do not lower the mean.
        if (runEnd >= plus(s.unmergedStartFrame, minLength)) {
          s.activitySum += s.unmergedActivitySum;
          s.activeFrameCount += s.unmergedActiveFrameCount;
          s.endFrame = runEnd;
          s.hasSegment = true;
        } else {
          // The run is too short and is dropped. If it had joined a pending segment, that
          // segment's own bounds still satisfy the length and it becomes pending again.
          s.hasSegment = s.endFrame >= plus(s.startFrame, minLength);
        }
      }
    }
    if (finalized) {
      // A pending segment near the block's end stays pending: a later run may merge into it.
      if (s.hasSegment && s.endFrame < finalizeLimit) {
        emit(slot, s, true, out);
        s.hasSegment = false;
        s.activitySum = 0;
        s.activeFrameCount = 0;
      }
      // Stores the state back so that a run or pending segment continues across block borders.
      scratches_[static_cast<std::size_t>(slot)] = s;
      continue;
    }
    // Reported as tentative only, since the stored scratch still holds it and a later block may
    // extend it.
    if (s.hasSegment) emit(slot, s, false, out);
    if (flushOpenSegments && s.speaking) {
      // The open run is treated as if it ended with the block, so its padding reaches past the
      // last known frame.
      const std::int64_t openEnd = plus(end, config_.offsetPadFrames);
      if (openEnd < plus(s.startFrame, minLength)) continue;
      // A run that is still too short by itself but joined an earlier segment adds nothing, and
      // that segment is emitted with its old end.
      if (openEnd >= plus(s.unmergedStartFrame, minLength)) {
        s.activitySum += s.unmergedActivitySum;
        s.activeFrameCount += s.unmergedActiveFrameCount;
        s.endFrame = openEnd;
      }
      emit(slot, s, false, out);
    }
  }
}

void DiarizerTimeline::emit(std::int64_t slot, const SegmentScratch& scratch, bool finalized,
                            SegmentLists& out) {
  // The mean covers active frames, not the padded length: a sum of 4.0 over 5 active frames gives
  // 0.8. No active frames gives 0 instead of a division by zero.
  const float activity =
      scratch.activeFrameCount >= 1 ? scratch.activitySum / float(scratch.activeFrameCount) : 0.0f;
  DiarizerSegment segment(slot, scratch.startFrame, scratch.endFrame, finalized,
                          config_.frameDurationSeconds, activity);
  if (config_.storeSegments) {
    auto& speaker = speakers_[slot];
    // A speaker is created with the first segment of its slot, so silent slots stay free for
    // chooseSlot().
    if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(slot);
    speaker->append(segment);
  }
  (finalized ? out.finalized : out.tentative).push_back(std::move(segment));
}

void DiarizerTimeline::trimStoredPredictions() {
  if (!config_.maxStoredFrames) return;
  // The limit counts frames while the vector holds values: 100 frames of 4 slots keep 400 values,
  // so 440 stored values lose the oldest 40, which are 10 whole frames. The cursor is not moved,
  // and probability() therefore counts back from the end.
  const auto keep = static_cast<std::size_t>(*config_.maxStoredFrames) *
                    static_cast<std::size_t>(config_.numSpeakers);
  if (finalizedPredictions_.size() > keep) {
    finalizedPredictions_.erase(
        finalizedPredictions_.begin(),
        finalizedPredictions_.begin() +
            static_cast<std::ptrdiff_t>(finalizedPredictions_.size() - keep));
  }
}

std::int64_t DiarizerTimeline::tentativeFramesLocked() const {
  return static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}

// ---- Resetting and restoring ----

void DiarizerTimeline::resetLocked(bool keepingSpeakers) {
  finalizedPredictions_.clear();
  tentativePredictions_.clear();
  finalizedCursorFrame_ = 0;
  scratches_ = freshScratches(config_.numSpeakers);
  if (keepingSpeakers) {
    // Empties the speakers but keeps the objects, so names, ids and pointers held by callers
    // remain valid.
    for (auto& entry : speakers_) entry.second->reset();
  } else {
    speakers_.clear();
  }
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  Guard g(lock_);
  resetLocked(keepingSpeakers);
}

void DiarizerTimeline::resetKeepingSpeakersWhere(
    const std::function<bool(const DiarizerSpeaker&)>& predicate) {
  Guard g(lock_);
  finalizedPredictions_.clear();
  tentativePredictions_.clear();
  finalizedCursorFrame_ = 0;
  scratches_ = freshScratches(config_.numSpeakers);
  for (auto it = speakers_.begin(); it != speakers_.end();) {
    // The predicate runs under the timeline's lock and must not call back into the timeline. It
    // may use the speaker's accessors, as the speaker's own lock is free here.
    if (predicate(*it->second)) {
      it->second->reset();
      ++it;
    } else {
      it = speakers_.erase(it);
    }
  }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
  Guard g(lock_);
  Snapshot snapshot;
  // Speakers are saved by value, so later feeding does not alter the snapshot. The lock is held to
  // the end so that predictions, cursor and scratches belong to the same moment.
  for (const auto& [slot, speaker] : speakers_) snapshot.speakers[slot] = speaker->takeSnapshot();
  snapshot.finalizedPredictions = finalizedPredictions_;
  snapshot.tentativePredictions = tentativePredictions_;
  snapshot.numFinalizedFrames = finalizedCursorFrame_;
  snapshot.scratches = scratches_;
  return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
  Guard g(lock_);
  // Checked before anything is overwritten, so a snapshot with another slot count leaves the
  // timeline unchanged.
  if (static_cast<std::int64_t>(snapshot.scratches.size()) != config_.numSpeakers) {
    throw DiarizerTimelineError::invalidConfiguration(
        "the snapshot has " + std::to_string(snapshot.scratches.size()) + " speaker slots, not " +
        std::to_string(config_.numSpeakers));
  }
  finalizedPredictions_ = snapshot.finalizedPredictions;
  tentativePredictions_ = snapshot.tentativePredictions;
  finalizedCursorFrame_ = snapshot.numFinalizedFrames;
  scratches_ = snapshot.scratches;
  for (auto it = speakers_.begin(); it != speakers_.end();) {
    const auto saved = snapshot.speakers.find(it->first);
    if (saved != snapshot.speakers.end()) {
      // Restores the existing object instead of replacing it, so callers' pointers stay attached.
      // With keepingSpeakers the current name survives, and below so do speakers the snapshot does
      // not know.
      it->second->rollback(saved->second, keepingSpeakers);
      ++it;
    } else if (!keepingSpeakers) {
      it = speakers_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Speaker slots ----

std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> slot) const {
  // An explicit slot only has to be in range and may be occupied. Otherwise the lowest free slot
  // is taken: with 0 and 2 in use that is 1, and with all in use there is none.
  if (slot) {
    if (*slot < 0 || *slot >= config_.numSpeakers) return std::nullopt;
    return slot;
  }
  for (std::int64_t i = 0; i < config_.numSpeakers; ++i) {
    if (!speakers_.count(i)) return i;
  }
  return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(
    const std::optional<std::string>& name, std::optional<std::int64_t> slot) {
  Guard g(lock_);
  const auto chosen = chooseSlot(slot);
  if (!chosen) return nullptr;
  // Inserts an empty pointer for a free slot, which is filled below before the lock is released.
  auto& speaker = speakers_[*chosen];
  if (speaker) {
    // An occupant keeps its segments and id and only takes the name; an absent name clears the
    // present one.
    speaker->setName(name);
  } else {
    speaker = std::make_shared<DiarizerSpeaker>(*chosen, name);
  }
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(
    std::shared_ptr<DiarizerSpeaker> speaker, std::optional<std::int64_t> slot,
    bool transferCurrentSegment) {
  Guard g(lock_);
  const auto chosen = chooseSlot(slot);
  if (!chosen || !speaker) return nullptr;
  auto& scratch = scratches_[static_cast<std::size_t>(*chosen)];
  if (transferCurrentSegment) {
    const auto occupant = speakers_.find(*chosen);
    if (scratch.speaking && occupant != speakers_.end()) {
      // The scratch start marks the segment being spoken now, so an occupant's last segment that
      // begins there or later belongs to it and moves to the newcomer. Earlier speech stays with
      // the old speaker. The scratch is kept, so the run continues under the new one.
      if (auto segment = occupant->second->popLastStartingAtOrAfter(scratch.startFrame)) {
        speaker->append(*segment);
      }
    }
  } else {
    // Forgets the open run and any pending segment, so speech from before the change is not
    // credited to the newcomer.
    scratch = SegmentScratch{};
  }
  speakers_[*chosen] = speaker;
  // Keeps the speaker's own slot number in step with its key in the map.
  speaker->setIndex(*chosen);
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t slot,
                                                                 bool clearCurrentSegment) {
  Guard g(lock_);
  if (slot < 0 || slot >= config_.numSpeakers) return nullptr;
  // Happens even when no speaker is stored for the slot. If the scratch is kept, its pending
  // speech is emitted later and, with stored segments, creates a new speaker there.
  if (clearCurrentSegment) scratches_[static_cast<std::size_t>(slot)] = SegmentScratch{};
  const auto found = speakers_.find(slot);
  if (found == speakers_.end()) return nullptr;
  // Takes over the pointer before the entry is erased; the returned speaker keeps its segments.
  auto speaker = std::move(found->second);
  speakers_.erase(found);
  return speaker;
}

// ---- Queries ----

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
  Guard g(lock_);
  // Stored values end at the cursor, so the position is counted back from there. With cursor 100,
  // 4 slots and 40 stored values, frame 95 starts at (95 - 100) × 4 + 40 = 20, while frame 89
  // gives -4. Trimmed, future and overflowing frames and bad slots all give NaN, which cannot be
  // mistaken for a probability.
  const auto stored = static_cast<std::int64_t>(finalizedPredictions_.size());
  std::int64_t offset;
  if (speaker < 0 || speaker >= config_.numSpeakers ||
      __builtin_sub_overflow(frame, finalizedCursorFrame_, &offset) ||
      __builtin_mul_overflow(offset, config_.numSpeakers, &offset) ||
      __builtin_add_overflow(offset, stored, &offset) || offset < 0 || offset >= stored) {
    return std::nanf("");
  }
  return finalizedPredictions_[static_cast<std::size_t>(offset + speaker)];
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
  Guard g(lock_);
  // Tentative values begin at the cursor, so with cursor 100 and 4 slots frame 103 starts at 12.
  // Frames before the cursor give NaN, even if they are finalized.
  const auto stored = static_cast<std::int64_t>(tentativePredictions_.size());
  std::int64_t offset;
  if (speaker < 0 || speaker >= config_.numSpeakers ||
      __builtin_sub_overflow(frame, finalizedCursorFrame_, &offset) ||
      __builtin_mul_overflow(offset, config_.numSpeakers, &offset) || offset < 0 ||
      offset >= stored) {
    return std::nanf("");
  }
  return tentativePredictions_[static_cast<std::size_t>(offset + speaker)];
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  Guard g(lock_);
  return finalizedPredictions_;
}
std::vector<float> DiarizerTimeline::tentativePredictions() const {
  Guard g(lock_);
  return tentativePredictions_;
}
std::int64_t DiarizerTimeline::numFinalizedFrames() const {
  Guard g(lock_);
  return finalizedCursorFrame_;
}
std::int64_t DiarizerTimeline::numTentativeFrames() const {
  Guard g(lock_);
  return tentativeFramesLocked();
}
std::int64_t DiarizerTimeline::numFrames() const {
  Guard g(lock_);
  // Both parts are read under one lock, so a finalize() cannot move frames from one to the other
  // in between.
  return finalizedCursorFrame_ + tentativeFramesLocked();
}
DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
  Guard g(lock_);
  // The map is a copy but its speakers are shared, so they keep changing as the timeline is fed.
  return speakers_;
}
bool DiarizerTimeline::hasSegments() const {
  Guard g(lock_);
  for (const auto& entry : speakers_) {
    // Named speakers without segments do not count, so a timeline holding only those gives false.
    if (entry.second->hasSegments()) return true;
  }
  return false;
}
float DiarizerTimeline::finalizedDuration() const {
  Guard g(lock_);
  // Based on the cursor, so frames whose stored values were trimmed still count.
  return config_.frameDurationSeconds * float(finalizedCursorFrame_);
}
float DiarizerTimeline::tentativeDuration() const {
  Guard g(lock_);
  return config_.frameDurationSeconds * float(tentativeFramesLocked());
}
float DiarizerTimeline::duration() const {
  Guard g(lock_);
  // Adds the parts itself because calling numFrames() here would lock the mutex a second time.
  return config_.frameDurationSeconds * float(finalizedCursorFrame_ + tentativeFramesLocked());
}

}  // namespace drovan
