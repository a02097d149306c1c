/*
 * Solves the assignment by adding one row at a time. Each row starts a shortest-path search over
 * reduced costs that ends at a free column, and the columns on that path are then reassigned.
 * Arrays are 1-based, and index 0 stands for no row or the virtual start column.
 */
#include "Diarizer/Metrics/HungarianAssignment.h"

#include "Diarizer/Chunked/DiarizerError.h"

namespace drovan {

std::vector<int> hungarianAssignment(std::span<const std::int64_t> costs, std::size_t size) {
  if (size == 0) return {};
  // The division is tested first, so size * size cannot wrap when it is evaluated.
  if (size > costs.size() / size || costs.size() < size * size) {
    throw DiarizerError::processingFailed(
        "hungarianAssignment: cost matrix smaller than size x size");
  }
  constexpr std::int64_t INF = 2305843009213693951;  // 2^61 - 1
  const std::size_t n = size;
  std::vector<std::int64_t> u(n + 1, 0), v(n + 1, 0);
  std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
  std::vector<std::int64_t> minv(n + 1);
  std::vector<char> used(n + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), INF);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const std::size_t i0 = p[j0];
      std::int64_t delta = INF;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const std::int64_t cur = costs[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
        // Strict comparisons here and below keep the first column found on a tie.
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      // Shifting the potentials by delta keeps the reduced costs of visited pairs at zero and the
      // others non-negative.
      for (std::size_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks back along way[], moving each row one column on until the new row is placed.
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<int> result(n, -1);
  for (std::size_t j = 1; j <= n; ++j) {
    if (p[j] > 0) result[p[j] - 1] = static_cast<int>(j - 1);
  }
  return result;
}

}  // namespace drovan
