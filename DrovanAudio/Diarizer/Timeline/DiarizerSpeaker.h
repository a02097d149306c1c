#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Diarizer/Timeline/DiarizerSegment.h"
#include "foundation/UUID.h"

namespace drovan {

// One speaker of a timeline: the slot it occupies, an optional name and its finalized and
// tentative segment lists. Shared between the timeline (which writes it) and readers on
// other threads: every accessor, name and slot included, holds the speaker's own lock, so
// reading while the timeline appends is safe. The lock is not recursive: the predicate of
// popLast(if) runs under it and must not call back into the same speaker.
class DiarizerSpeaker {
 public:
  // What a speaker holds, without its id.
  struct Snapshot {
    std::optional<std::string> name;
    std::int64_t index = 0;
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
  };

  explicit DiarizerSpeaker(std::int64_t index, std::optional<std::string> name = std::nullopt,
                           foundation::UUID id = foundation::UUID());
  // A new id with the snapshot's name, slot and lists.
  explicit DiarizerSpeaker(const Snapshot& snapshot);
  DiarizerSpeaker(const DiarizerSpeaker&) = delete;
  DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

  const foundation::UUID& id() const noexcept { return id_; }

  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);
  std::int64_t index() const;
  void setIndex(std::int64_t index);
  // The same as the setters; kept as the names the diarizers use.
  void rename(std::optional<std::string> name) { setName(std::move(name)); }
  void reassign(std::int64_t slot) { setIndex(slot); }

  std::vector<DiarizerSegment> finalizedSegments() const;
  void setFinalizedSegments(std::vector<DiarizerSegment> segments);
  std::vector<DiarizerSegment> tentativeSegments() const;
  void setTentativeSegments(std::vector<DiarizerSegment> segments);

  // The name, else "Speaker " + the slot.
  std::string description() const;
  bool hasSegments() const;
  std::int64_t segmentCount() const;
  std::int64_t finalizedSegmentCount() const;
  std::int64_t tentativeSegmentCount() const;
  // The last tentative segment, else the last finalized one.
  std::optional<DiarizerSegment> lastSegment() const;
  float speechDuration() const;
  float finalizedSpeechDuration() const;
  float tentativeSpeechDuration() const;
  std::int64_t numSpeechFrames() const;
  std::int64_t numFinalizedSpeechFrames() const;
  std::int64_t numTentativeSpeechFrames() const;

  // Moves the tentative list, flags unchanged, to the end of the finalized list.
  void finalize();
  void reset();
  // Slot and lists from the snapshot, and the name too unless keepingName.
  void rollback(const Snapshot& snapshot, bool keepingName);
  Snapshot takeSnapshot() const;
  void clearTentative(bool keepingCapacity = true);
  void appendTentative(const DiarizerSegment& segment);
  void appendFinalized(const DiarizerSegment& segment);
  // To the finalized list when the segment is finalized, else to the tentative list.
  void append(const DiarizerSegment& segment);
  std::optional<DiarizerSegment> popLastTentative();
  std::optional<DiarizerSegment> popLastFinalized();
  std::optional<DiarizerSegment> popLast(bool fromFinalized);
  std::optional<DiarizerSegment> popLast();
  // Removes lastSegment() when the predicate accepts it; a throwing predicate removes
  // nothing and its error propagates.
  std::optional<DiarizerSegment> popLastIf(
      const std::function<bool(const DiarizerSegment&)>& predicate);
  std::optional<DiarizerSegment> popLastStartingAtOrAfter(std::int64_t frame);

 private:
  mutable std::mutex lock_;
  const foundation::UUID id_;
  std::optional<std::string> name_;
  std::int64_t index_;
  std::vector<DiarizerSegment> finalized_;
  std::vector<DiarizerSegment> tentative_;
};

}  // namespace drovan
