/*
 * Turns times into whole-frame bounds and fuses two segments into one, so that later code can
 * compare and merge speech by integer frames.
 */
#include "Diarizer/Timeline/DiarizerSegment.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace drovan {
namespace {

// Rounds to the nearest frame: 1.25 s at 0.5 s per frame is 2.5, which becomes 3. A NaN quotient,
// such as 0 / 0, gives 0.
std::int64_t framesOf(float time, float frameDuration) {
  const float frames = std::round(time / frameDuration);
  if (std::isnan(frames)) return 0;
  // Casting a float outside the 64-bit range is undefined, so both ends are checked before the
  // cast.
  if (frames >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
  if (frames < -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(frames);
}

}  // namespace

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame,
                                 std::int64_t endFrame, bool finalized, float frameDurationSeconds,
                                 float activity)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      activity(activity),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime,
                                           float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
  return DiarizerSegment(speakerIndex, framesOf(startTime, frameDurationSeconds),
                         framesOf(endTime, frameDurationSeconds), finalized, frameDurationSeconds,
                         activity);
}

void DiarizerSegment::absorb(const DiarizerSegment& other) noexcept {
  // Both lengths are read before the bounds move, since they weight the mean: lengths 10 and 30
  // with activities 0.8 and 0.4 give (8 + 12) / 40 = 0.5.
  const float a = float(length());
  const float b = float(other.length());
  const float total = a + b;
  activity = total > 0 ? (activity * a + other.activity * b) / total : 0.0f;
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

}  // namespace drovan
