// Searches for where two token sequences say the same thing.
#include <algorithm>
#include <cstdlib>

#include "ASR/Parakeet/ChunkProcessor.h"

namespace drovan {

// Finds shared token runs or pairs between a left and a right sequence. The two FramedToken
// searches compare through timedTokensMatch, try the longest length first and return the first
// hit, so a result is as long as their limits allow and never shorter than two tokens. The
// subsequence search takes its own match test and allows gaps, returning pairs of positions.
bool timedTokensMatch(const FramedToken& a, const FramedToken& b, int frameTolerance) {
  if (a.token != b.token) return false;
  // A negative frame on either side means there is no time to compare, so the equal id decides
  // alone.
  if (a.frame < 0 || b.frame < 0) return true;
  // Widened before subtracting so that distant frames cannot overflow int. With tolerance 12,
  // frames 100 and 112 match and 100 and 113 do not.
  return std::llabs(static_cast<long long>(a.frame) - b.frame) <= frameTolerance;
}

std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<FramedToken>& left,
                                                   const std::vector<FramedToken>& right,
                                                   int maxOverlap, int frameTolerance) {
  const auto nL = static_cast<std::int64_t>(left.size());
  const auto nR = static_cast<std::int64_t>(right.size());
  const std::int64_t a = std::min<std::int64_t>(maxOverlap, nL);
  if (a <= 1 || nR <= 1) return std::nullopt;
  // Left 5 6 7 and right 6 7 8 fail at k = 3, then match at k = 2, giving left start 1, right
  // start 0, length 2.
  for (std::int64_t k = std::min(a, nR); k >= 2; --k) {
    bool all = true;
    for (std::int64_t t = 0; t < k && all; ++t)
      all = timedTokensMatch(left[static_cast<std::size_t>(nL - k + t)],
                             right[static_cast<std::size_t>(t)], frameTolerance);
    if (all) return SequenceMatch{nL - k, 0, k};
  }
  return std::nullopt;
}

std::optional<SequenceMatch> findBoundedSequenceMatch(const std::vector<FramedToken>& left,
                                                      const std::vector<FramedToken>& right,
                                                      int leftSearchWindow, int rightSearchWindow,
                                                      int frameTolerance) {
  const auto nL = static_cast<std::int64_t>(left.size());
  const auto nR = static_cast<std::int64_t>(right.size());
  if (nL <= 1 || nR <= 1) return std::nullopt;
  const std::int64_t w = leftSearchWindow;
  const std::int64_t lo = std::max<std::int64_t>(0, nL - w);
  for (std::int64_t k = std::min(nR, w); k >= 2; --k) {
    for (std::int64_t j = lo; j <= nL - k; ++j) {
      // Limits where a run may start on the right, not where it ends: with 10 tokens, k = 4 and a
      // window of 3, starts 0 to 2 are tried and the last reaches index 5.
      const std::int64_t rightStarts = std::min<std::int64_t>(nR - k + 1, rightSearchWindow);
      for (std::int64_t i = 0; i < rightStarts; ++i) {
        bool all = true;
        for (std::int64_t t = 0; t < k && all; ++t)
          all = timedTokensMatch(left[static_cast<std::size_t>(j + t)],
                                 right[static_cast<std::size_t>(i + t)], frameTolerance);
        if (all) return SequenceMatch{j, i, k};
      }
    }
  }
  return std::nullopt;
}

std::vector<SequenceMatch> ChunkProcessor::longestCommonSubsequenceMatches(
    const std::vector<IndexedToken>& left, const std::vector<IndexedToken>& right,
    const std::function<bool(const IndexedToken&, const IndexedToken&)>& isMatch) {
  const std::size_t n = left.size();
  const std::size_t m = right.size();
  std::vector<SequenceMatch> pairs;
  if (n == 0 || m == 0) return pairs;
  std::vector<std::vector<int>> D(n + 1, std::vector<int>(m + 1, 0));
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j)
      D[i][j] = isMatch(left[i - 1], right[j - 1]) ? D[i - 1][j - 1] + 1
                                                   : std::max(D[i - 1][j], D[i][j - 1]);
  // Walks back from the full lengths; on equal table values it steps back on the right. Left 1 2 3
  // and right 2 4 3 yield (2,2), then (1,0), which the reverse puts in ascending order.
  std::size_t i = n;
  std::size_t j = m;
  while (i > 0 && j > 0) {
    if (isMatch(left[i - 1], right[j - 1])) {
      pairs.push_back({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1), 1});
      --i;
      --j;
    } else if (D[i][j - 1] < D[i - 1][j]) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace drovan
