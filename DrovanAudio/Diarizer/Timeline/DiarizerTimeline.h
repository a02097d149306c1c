#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Diarizer/Timeline/DiarizerChunkResult.h"
#include "Diarizer/Timeline/DiarizerSpeaker.h"
#include "Diarizer/Timeline/DiarizerTimelineConfig.h"
#include "Diarizer/Timeline/DiarizerTimelineUpdate.h"

namespace drovan {

// The store every frame-based diarizer writes into. Blocks of frame-major speaker
// probabilities arrive split into finalized frames (never revised) and tentative frames
// (replaced by the next block); per slot a hysteresis builder turns them into segments
// (onset/offset thresholds, padding, minimum run, merging across short gaps) that land in
// one DiarizerSpeaker per slot. Finalized segments are reported once, in the update of the
// call that finalized them; the tentative picture is rebuilt on every block.
//
// Threading: one mutex guards everything; every public operation holds it for its whole
// duration, so a diarizer may feed the timeline while other threads read it. Lock order:
// the timeline, then a speaker. Speakers handed out are shared and keep changing; read
// them through their own locked accessors. Callbacks (reset predicates) run under the lock
// and must not call the timeline.
//
// Errors: DiarizerTimelineError. Prediction arrays that do not split into whole frames are
// refused before anything changes; a configuration without a speaker slot or with a
// negative storage bound is refused at construction.
class DiarizerTimeline {
 public:
  // The builder's per-slot state between blocks.
  struct SegmentScratch {
    bool speaking = false;
    // A closed segment waits to be emitted (a later run may still merge into it).
    bool hasSegment = false;
    std::int64_t startFrame = std::numeric_limits<std::int64_t>::min();
    std::int64_t endFrame = std::numeric_limits<std::int64_t>::min();
    float activitySum = 0;
    std::int64_t activeFrameCount = 0;
    std::int64_t unmergedStartFrame = std::numeric_limits<std::int64_t>::min();
    float unmergedActivitySum = 0;
    std::int64_t unmergedActiveFrameCount = 0;
  };

  struct Snapshot {
    std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
    std::vector<float> finalizedPredictions;
    std::vector<float> tentativePredictions;
    std::int64_t numFinalizedFrames = 0;
    std::vector<SegmentScratch> scratches;
  };
  struct ConfiguredSnapshot {
    DiarizerTimelineConfig config;
    Snapshot snapshot;
  };
  enum class KeptOnReset {
    nothing,
    namedSpeakers,
    allSpeakers,
    speakersWithoutSegments,
    speakersWithSegments
  };

  using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

  explicit DiarizerTimeline(const DiarizerTimelineConfig& config);
  // A timeline rebuilt from whole-recording predictions (see rebuild).
  DiarizerTimeline(std::span<const float> finalizedPredictions,
                   std::span<const float> tentativePredictions,
                   const DiarizerTimelineConfig& config, bool isComplete);
  // Revives a snapshot: predictions, cursor and builder state as they were; new speakers
  // (fresh ids) from the snapshot's when the config keeps segments.
  DiarizerTimeline(const Snapshot& snapshot, const DiarizerTimelineConfig& config);
  explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot)
      : DiarizerTimeline(snapshot.snapshot, snapshot.config) {}
  DiarizerTimeline(const DiarizerTimeline&) = delete;
  DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

  const DiarizerTimelineConfig& config() const noexcept { return config_; }
  std::int64_t speakerCapacity() const noexcept { return config_.numSpeakers; }

  // ---- Feeding ----
  // Applies the finalized frames from the cursor on and replaces the tentative frames.
  DiarizerTimelineUpdate addPredictions(std::span<const float> finalizedPredictions,
                                        std::span<const float> tentativePredictions);
  // The same with a block built by the caller; positions come from the cursor, which
  // advances by the finalized frames the array holds.
  DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  // Ends a stream: tentative frames and segments become finalized (segments keep their
  // flag) and the builder's open runs and pending segments are closed, so a block applied
  // afterwards starts afresh and never reports a segment twice.
  void finalize();
  // Reset, then one pass over whole-recording predictions; finalized at the end when
  // isComplete.
  DiarizerTimelineUpdate rebuild(std::span<const float> finalizedPredictions,
                                 std::span<const float> tentativePredictions, bool keepingSpeakers,
                                 bool isComplete);

  // ---- Resetting and restoring ----
  // Back to the empty state; kept speakers keep id, name and slot but lose their segments.
  void reset(bool keepingSpeakers);
  void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
  Snapshot takeSnapshot() const;
  // Predictions, cursor and builder state from the snapshot; current speakers of the
  // snapshot's slots take its slot and lists (and name unless keepingSpeakers); other
  // current speakers go unless keepingSpeakers.
  void rollback(const Snapshot& snapshot, bool keepingSpeakers);

  // ---- Speaker slots (an unusable slot gives nullptr and changes nothing) ----
  // Names the slot's speaker, creating one when the slot is empty; without a slot, the
  // lowest free one.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(const std::optional<std::string>& name,
                                                 std::optional<std::int64_t> slot);
  // Puts `speaker` into the slot (replacing any occupant). With transferCurrentSegment the
  // occupant's segment of the open run moves to the new speaker; otherwise the slot's open
  // run or pending segment is forgotten.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                 std::optional<std::int64_t> slot,
                                                 bool transferCurrentSegment);
  std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t slot, bool clearCurrentSegment);

  // ---- Queries ----
  // A stored finalized value; NaN for frames outside the stored window or not yet final.
  float probability(std::int64_t speaker, std::int64_t frame) const;
  // A current tentative value; NaN outside the tentative frames.
  float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;
  std::vector<float> finalizedPredictions() const;
  std::vector<float> tentativePredictions() const;
  std::int64_t numFinalizedFrames() const;
  std::int64_t numTentativeFrames() const;
  std::int64_t numFrames() const;
  SpeakerMap speakers() const;
  bool hasSegments() const;
  float finalizedDuration() const;
  float tentativeDuration() const;
  float duration() const;

 private:
  struct SegmentLists {
    std::vector<DiarizerSegment> finalized;
    std::vector<DiarizerSegment> tentative;
  };

  void validatePredictionCounts(std::size_t finalized, std::size_t tentative) const;
  DiarizerTimelineUpdate applyChunkLocked(const DiarizerChunkResult& chunk);
  void finalizeLocked();
  void resetLocked(bool keepingSpeakers);
  void buildSegments(std::span<const float> predictions, bool finalized, bool flushOpenSegments,
                     SegmentLists& out);
  void emit(std::int64_t slot, const SegmentScratch& scratch, bool finalized, SegmentLists& out);
  void trimStoredPredictions();
  std::int64_t tentativeFramesLocked() const;
  std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> slot) const;

  mutable std::mutex lock_;
  const DiarizerTimelineConfig config_;
  SpeakerMap speakers_;
  std::vector<float> finalizedPredictions_;
  std::vector<float> tentativePredictions_;
  std::int64_t finalizedCursorFrame_ = 0;
  std::vector<SegmentScratch> scratches_;
};

}  // namespace drovan
