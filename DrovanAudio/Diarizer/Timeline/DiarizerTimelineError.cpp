/*
 * Builds the errors of the speaker timeline. Each factory composes the full description and hands
 * it, with its case and numbers, to the private constructor, which passes the text to
 * platform::Error and keeps the numbers, so that callers can read them without parsing the text.
 */
#include "Diarizer/Timeline/DiarizerTimelineError.h"

#include <utility>

namespace drovan {

DiarizerTimelineError::DiarizerTimelineError(Case c, std::int64_t count, std::int64_t speakerCount,
                                             std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)),
      case_(c),
      count_(count),
      speakerCount_(speakerCount) {}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(
    std::int64_t count, std::int64_t speakerCount) {
  // Nothing is checked here; the caller has already found the mismatch. With 10 predictions and 4
  // speakers, two frames use 8 values and 2 are left over.
  return DiarizerTimelineError(Case::misalignedFinalizedPredictions, count, speakerCount,
                               "The number of finalized predictions (" + std::to_string(count) +
                                   ") isn't a multiple of the speaker count (" +
                                   std::to_string(speakerCount) + ").");
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(
    std::int64_t count, std::int64_t speakerCount) {
  return DiarizerTimelineError(Case::misalignedTentativePredictions, count, speakerCount,
                               "The number of tentative predictions (" + std::to_string(count) +
                                   ") isn't a multiple of the speaker count (" +
                                   std::to_string(speakerCount) + ").");
}

DiarizerTimelineError DiarizerTimelineError::invalidConfiguration(const std::string& reason) {
  // The zeros only fill the two number fields, which have no meaning for this case.
  return DiarizerTimelineError(Case::invalidConfiguration, 0, 0,
                               "Invalid timeline configuration: " + reason);
}

}  // namespace drovan
