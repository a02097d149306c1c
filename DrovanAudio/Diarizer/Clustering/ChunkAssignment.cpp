/*
 * Gives each embedding a cluster that no other embedding of the same window holds. Rows are
 * grouped by window index, and each group is solved on its own as a small table. The solver turns
 * similarities into non-negative integer costs on a square matrix, and its columns are then
 * written back to the rows' original positions.
 */
#include "Diarizer/Clustering/ChunkAssignment.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "Diarizer/Metrics/HungarianAssignment.h"

namespace drovan {

std::vector<int> assignPerChunk(const std::vector<std::vector<double>>& similarities,
                                const std::vector<int>& chunkIndices) {
  // Rows past the end of chunkIndices belong to no group and keep -2.
  std::vector<int> labels(similarities.size(), -2);
  std::map<int, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < chunkIndices.size() && i < similarities.size(); ++i) {
    groups[chunkIndices[i]].push_back(i);
  }
  for (const auto& [chunk, members] : groups) {
    std::vector<std::vector<double>> rows;
    rows.reserve(members.size());
    for (std::size_t i : members) rows.push_back(similarities[i]);
    const auto columns = assignOneToOne(rows);
    for (std::size_t r = 0; r < members.size(); ++r) {
      labels[members[r]] = columns[r] < 0 ? -2 : columns[r];
    }
  }
  return labels;
}

std::vector<int> assignOneToOne(const std::vector<std::vector<double>>& similarities) {
  const std::size_t r = similarities.size();
  if (r == 0) return {};
  const std::size_t c = similarities.front().size();
  if (c == 0) return std::vector<int>(r, -1);
  double hi = -std::numeric_limits<double>::infinity();
  double lo = std::numeric_limits<double>::infinity();
  for (const auto& row : similarities) {
    for (std::size_t j = 0; j < c && j < row.size(); ++j) {
      if (!std::isfinite(row[j])) continue;
      hi = std::max(hi, row[j]);
      lo = std::min(lo, row[j]);
    }
  }
  // With no finite value, each real cell costs the same 1,000,000.
  if (!std::isfinite(hi)) {
    hi = 0;
    lo = -1;
  } else {
    lo -= 1;
  }
  const std::size_t m = std::max(r, c);
  // Padding cells cost 0. With 3 rows and 2 columns, the row matched to the third column gets -1.
  std::vector<std::int64_t> costs(m * m, 0);
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j < c; ++j) {
      // Values 0.9, 0.2 and NaN give hi 0.9 and lo -0.8, so they cost 0, 700,000 and 1,700,000.
      double value = j < similarities[i].size() ? similarities[i][j] : lo;
      if (!std::isfinite(value)) value = lo;
      costs[i * m + j] = static_cast<std::int64_t>(std::round((hi - value) * 1000000.0));
    }
  }
  const auto assignment = hungarianAssignment(costs, m);
  std::vector<int> result(r, -1);
  for (std::size_t i = 0; i < r; ++i) {
    if (assignment[i] >= 0 && static_cast<std::size_t>(assignment[i]) < c)
      result[i] = assignment[i];
  }
  return result;
}

}  // namespace drovan
