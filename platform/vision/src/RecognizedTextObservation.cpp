/*
 * Returns copies of the leading candidates: asking for 5 of 3 gives 3, and 0 gives none.
 */
#include "vision/RecognizedTextObservation.h"

namespace vision {

std::vector<RecognizedText> RecognizedTextObservation::topCandidates(std::size_t maxCount) const {
  std::size_t n = maxCount < candidates.size() ? maxCount : candidates.size();
  return {candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace vision
