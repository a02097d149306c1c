#pragma once

#include <cstdint>
#include <string>

#include "foundation/UUID.h"

namespace drovan {

// One stretch of speech of one speaker slot, in absolute frames [startFrame, endFrame).
// Bounds are not clamped: onset padding may give a negative start. Equality and order look
// at the bounds and the slot only (never at the id or the activity).
class DiarizerSegment {
 public:
  DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                  bool finalized, float frameDurationSeconds, float activity = 0.0f);
  // Times are turned into frames with round(time / frameDurationSeconds), half away from
  // zero (a time past the 64-bit frame range saturates).
  static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                   bool finalized, float frameDurationSeconds,
                                   float activity = 0.0f);

  const foundation::UUID& id() const noexcept { return id_; }
  float frameDurationSeconds() const noexcept { return frameDurationSeconds_; }

  std::int64_t speakerIndex;
  std::int64_t startFrame;
  std::int64_t endFrame;
  bool isFinalized;
  // Mean of the activity evaluation over the segment's active frames.
  float activity;

  std::int64_t length() const noexcept { return endFrame - startFrame; }
  float duration() const noexcept { return frameDurationSeconds_ * float(length()); }
  float startTime() const noexcept { return frameDurationSeconds_ * float(startFrame); }
  float endTime() const noexcept { return frameDurationSeconds_ * float(endFrame); }
  // "Speaker " + the slot.
  std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

  // Touching segments overlap.
  bool overlaps(const DiarizerSegment& other) const noexcept {
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
  }
  // Takes the union of the bounds and the length-weighted mean of the two activities.
  void absorb(const DiarizerSegment& other) noexcept;
  void extendEnd(std::int64_t frame) noexcept {
    if (frame > endFrame) endFrame = frame;
  }
  void extendStart(std::int64_t frame) noexcept {
    if (frame < startFrame) startFrame = frame;
  }

  friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
    return a.startFrame == b.startFrame && a.endFrame == b.endFrame &&
           a.speakerIndex == b.speakerIndex;
  }
  friend bool operator<(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
    if (a.startFrame != b.startFrame) return a.startFrame < b.startFrame;
    if (a.endFrame != b.endFrame) return a.endFrame < b.endFrame;
    return a.speakerIndex < b.speakerIndex;
  }
  friend bool operator>(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
    return b < a;
  }
  friend bool operator<=(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
    return !(b < a);
  }
  friend bool operator>=(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
    return !(a < b);
  }

 private:
  foundation::UUID id_;
  float frameDurationSeconds_;
};

}  // namespace drovan
