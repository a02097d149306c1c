#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace drovan {

// Where a run of matching elements starts in a left and a right list, and how long it is.
struct SequenceMatch {
  std::int64_t leftStartIndex = 0;
  std::int64_t rightStartIndex = 0;
  std::int64_t length = 0;
  bool operator==(const SequenceMatch&) const = default;
};

// A (token id, encoder frame) pair; a negative frame is one that is not known.
struct FramedToken {
  int token = 0;
  int frame = -1;
};

// Equal ids, and frames within the tolerance (or either frame unknown).
bool timedTokensMatch(const FramedToken& a, const FramedToken& b, int frameTolerance);
// The longest L (from min(maxOverlap, |left|, |right|) down to 2) for which the last L left
// pairs match the first L right pairs.
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<FramedToken>& left,
                                                   const std::vector<FramedToken>& right,
                                                   int maxOverlap, int frameTolerance);
// The longest common run (at least 2) that lies within the last `leftSearchWindow` left
// pairs and starts within the first `rightSearchWindow` right positions; ties go to the
// earliest left start, then the earliest right start.
std::optional<SequenceMatch> findBoundedSequenceMatch(const std::vector<FramedToken>& left,
                                                      const std::vector<FramedToken>& right,
                                                      int leftSearchWindow, int rightSearchWindow,
                                                      int frameTolerance);

}  // namespace drovan
