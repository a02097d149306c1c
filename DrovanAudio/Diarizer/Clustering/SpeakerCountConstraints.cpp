/*
 * Turns optional speaker counts into one consistent range. An exact count replaces both bounds,
 * each bound is then held between 1 and the item count, and a crossed pair collapses onto the
 * maximum.
 */
#include "Diarizer/Clustering/SpeakerCountConstraints.h"

#include <algorithm>
#include <string>

#include "Shared/Logging/AppLogger.h"

namespace drovan {

SpeakerCountConstraints SpeakerCountConstraints::resolve(int itemCount,
                                                         std::optional<int> numSpeakers,
                                                         std::optional<int> minSpeakers,
                                                         std::optional<int> maxSpeakers) {
  static const AppLogger logger("SpeakerCountConstraints");
  int upper = numSpeakers ? *numSpeakers : maxSpeakers.value_or(itemCount);
  int lower = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
  upper = std::min(upper, itemCount);
  if (upper < 2) upper = 1;
  lower = std::min(lower, itemCount);
  if (lower < 2) lower = 1;
  // A minimum of 4 and a maximum of 2 over 10 items end as 2 and 2.
  if (upper < lower) {
    logger.warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" +
                   std::to_string(upper) + "); clamping minSpeakers to " + std::to_string(upper));
    lower = upper;
  }
  // Five requested speakers over 3 items are reported as 3. Bounds that differ mean no exact count
  // was given, so numSpeakers is then empty.
  SpeakerCountConstraints result{upper == lower ? std::optional<int>(upper) : numSpeakers, lower,
                                 upper};
  logger.debug("Resolved constraints: numSpeakers=" +
               (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
               ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
  return result;
}

}  // namespace drovan
